// The least that a single-threaded program which reads every value, changes
// it and writes it back does: reads a file in 16 MiB pieces with read(2),
// multiplies every float by a factor kept in memory (as a factor that
// depends on the place only) and writes the products with write(2).
//   copy_floor INPUT OUTPUT
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: copy_floor INPUT OUTPUT\n");
    return 2;
  }
  constexpr std::size_t piece = 16u << 20;
  std::vector<float> in(piece / sizeof(float)), out(in.size()), factor(in.size(), 1.5f);
  const int from = open(argv[1], O_RDONLY);
  const int to = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (from < 0 || to < 0) {
    std::fprintf(stderr, "copy_floor: %s\n", std::strerror(errno));
    return 1;
  }
  for (;;) {
    const ssize_t got = read(from, in.data(), piece);
    if (got < 0) return 1;
    if (got == 0) break;
    const std::size_t n = static_cast<std::size_t>(got) / sizeof(float);
    for (std::size_t i = 0; i < n; ++i)
      out[i] = in[i] * factor[i];
    // The bytes past the last whole float go out as they came.
    std::memcpy(reinterpret_cast<char *>(out.data()) + n * sizeof(float),
                reinterpret_cast<const char *>(in.data()) + n * sizeof(float),
                static_cast<std::size_t>(got) - n * sizeof(float));
    if (write(to, out.data(), static_cast<std::size_t>(got)) != got) return 1;
  }
  return close(to) == 0 && close(from) == 0 ? 0 : 1;
}
