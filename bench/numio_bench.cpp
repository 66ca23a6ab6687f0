// Times a compiled one-variable program run once per value, as the image
// framework does per pixel, next to the same formula written in C++.
#include "expr/numio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t count = 4000000;
constexpr int passes = 5;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
  // The default matches the native loop below; another expression is still compared with x*2+1, so
  // the checksums then differ.
  const char *expression = argc > 1 ? argv[1] : "_x*2+1";
  int err = NumSuccess;
  // One variable, named x and referred to as _x in the expression.
  NumProg *prog = num_str2prog("bench", expression, nullptr, &err, 1, "x");
  if (!prog) {
    // num_errval2str writes its text into this buffer, and its result is printed directly.
    char message[64];
    std::fprintf(stderr, "cannot compile %s: %s\n", expression,
                 num_errval2str(message, sizeof message, err));
    return 1;
  }
  // Inputs repeat 0, 0.25, ..., 249.75 every 1000 values.
  std::vector<double> input(count);
  for (std::size_t i = 0; i < count; ++i)
    input[i] = static_cast<double>(i % 1000) * 0.25;
  std::vector<double> output(count);

  // One warm-up run sizes the accumulator stack; later runs do not allocate.
  num_runprog(prog, &err, 1.0);

  // Best of a few passes, so that other load on the machine counts less.
  int failures = 0;
  // All best times start far above any real time, so the first pass sets them.
  double program_ns = 1e30;
  double native_ns = 1e30;
  double check = 0;
  double native_check = 0;
  constexpr std::size_t block = 1024;
  std::vector<int> errors(block);
  int block_failures = 0;
  double block_ns = 1e30;
  double block_check = 0;
  for (int pass = 0; pass < passes; ++pass) {
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      // err is rewritten by every run, so failures are counted per value.
      output[i] = num_runprog(prog, &err, input[i]);
      failures += err != NumSuccess;
    }
    program_ns = std::min(program_ns, seconds_since(start) * 1e9 / count);
    check = 0;
    for (double v : output)
      check += v;

    // The same runs in blocks of 1024 values, as the image conditioning does.
    start = std::chrono::steady_clock::now();
    bool blocks = true;
    // The loop stops at the first block the library refuses.
    for (std::size_t i = 0; i < count && blocks; i += block) {
      // 4000000 is not a multiple of 1024: after 3906 full blocks, the last one holds 256 values.
      const std::size_t n = std::min(block, count - i);
      // One pointer per program variable; this program has one.
      const double *values[1] = {input.data() + i};
      blocks = num_runprog_block(prog, values, 1, n, output.data() + i, errors.data());
      for (std::size_t j = 0; j < n && blocks; ++j)
        block_failures += errors[j] != NumSuccess;
    }
    // -1 marks blocks as impossible, even after earlier passes succeeded, and the printout below
    // then takes the other branch.
    block_ns = blocks ? std::min(block_ns, seconds_since(start) * 1e9 / count) : -1;
    block_check = 0;
    for (double v : output)
      block_check += v;

    // The native loop writes into the same output, so each checksum is taken right after its own
    // loop.
    start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i)
      output[i] = input[i] * 2 + 1;
    native_ns = std::min(native_ns, seconds_since(start) * 1e9 / count);
    native_check = 0;
    for (double v : output)
      native_check += v;
  }

  std::printf("expression        : %s (%ld instructions)\n", expression,
              num_prog_instructions(prog, 0));
  std::printf("runs              : %zu (best of %d passes)\n", count, passes);
  std::printf("compiled program  : %.2f ns per run\n", program_ns);
  if (block_ns >= 0)
    std::printf("in blocks         : %.2f ns per run\n", block_ns);
  else
    std::printf("in blocks         : not possible for this program (runs one by one)\n");
  std::printf("plain C++ (x*2+1) : %.2f ns per value\n", native_ns);
  // Without block timing, the ratio falls back to the one-by-one figure.
  std::printf("ratio             : %.1f (in blocks %.1f)\n", program_ns / native_ns,
              block_ns >= 0 ? block_ns / native_ns : program_ns / native_ns);
  std::printf("checksums         : %.6g %.6g %.6g, failures %d %d\n", check, block_check,
              native_check, failures, block_failures);
  // A separate variable, so that an error from freeing the program leaves err alone.
  int ignored = 0;
  num_rmprog(prog, &ignored);
  return 0;
}
