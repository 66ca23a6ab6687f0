// Running the built programs and making and reading their kyt files.
#pragma once

#include "datafile/kytio.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace program_test {

// What a finished program left behind.
struct Result {
  int exit_status = -1; // 0..255, or 128 + signal number
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string &path) {
  std::string text;
  if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
      text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// Starts `exe` with `args` in folder `dir`, standard input, output and error
// from and into the files named. With `file_size_limit` no file of the run
// grows past that many bytes: a write beyond fails as on a full disk.
// Returns the process id (not above 0 when no process could be made).
inline pid_t spawn(const std::string &exe, const std::vector<std::string> &args,
                   const std::string &dir, const std::string &in_path, const std::string &out_path,
                   const std::string &err_path, long file_size_limit = 0) {
  std::vector<char *> argv;
  std::vector<std::string> storage = args;
  storage.insert(storage.begin(), exe);
  for (std::string &s : storage)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Under the address sanitizer an allocation too large for memory fails
    // as it does in a plain build, instead of ending the program.
    setenv("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=1", 1);
    if (file_size_limit > 0) {
      std::signal(SIGXFSZ, SIG_IGN); // stays ignored across execv
      const rlimit limit{static_cast<rlim_t>(file_size_limit),
                         static_cast<rlim_t>(file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Runs `exe` with `args` in folder `dir`, `input` on its standard input.
// With `file_size_limit` no file of the run grows past that many bytes: a
// write beyond fails as on a full disk.
inline Result run(const std::string &exe, const std::vector<std::string> &args,
                  const std::string &dir, const std::string &input = "", long file_size_limit = 0) {
  const std::string in_path = dir + "/.stdin", out_path = dir + "/.stdout",
                    err_path = dir + "/.stderr";
  if (std::FILE *f = std::fopen(in_path.c_str(), "wb")) {
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  const pid_t pid = spawn(exe, args, dir, in_path, out_path, err_path, file_size_limit);
  Result r;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid)
    r.exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return r;
}

// One image of a sequence to write: data row after row (axis 1 fastest),
// optional variance, header keys as text.
struct Image {
  long number = 1;
  long dim1 = 0, dim2 = 0;
  std::vector<float> data;
  std::vector<float> variance;
  std::vector<std::pair<std::string, std::string>> keys;
};

// How the data are stored.
struct Storage {
  int datatype = FloatValue;
  int byteorder = 0; // 0: this machine's
};

// Writes the images into a new file; values are rounded to the stored type.
inline void write_sequence(const std::string &path, const std::vector<Image> &images,
                           Storage storage = {}) {
  int err = 0, st = 0;
  const int stream = kyt_open_data_file(path.c_str(), "new", &err, &st);
  ASSERT_GE(stream, 0) << path;
  for (const Image &im : images) {
    long dim[3] = {2, im.dim1, im.dim2};
    std::vector<float> data = im.data;
    if (storage.datatype == FloatValue && storage.byteorder == 0) {
      kyt_write_data(stream, im.number, 1, dim, data.data(), MFloat, &err, &st);
    } else {
      // 32-bit integers in the asked byte order.
      std::vector<unsigned char> bytes(data.size() * 4);
      const bool high_first = storage.byteorder == HighByteFirst;
      for (std::size_t k = 0; k < data.size(); ++k) {
        const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(data[k]));
        for (int b = 0; b < 4; ++b)
          bytes[4 * k + static_cast<std::size_t>(b)] =
              static_cast<unsigned char>(v >> (8 * (high_first ? 3 - b : b)));
      }
      kyt_write_data_raw(stream, im.number, 1, dim, bytes.data(), SignedInteger, 0,
                         storage.byteorder, 1, &err, &st);
    }
    ASSERT_EQ(st, 0) << "writing image " << im.number;
    if (!im.variance.empty()) {
      std::vector<float> var = im.variance;
      kyt_write_data(stream, im.number, -1, dim, var.data(), MFloat, &err, &st);
      ASSERT_EQ(st, 0);
    }
    for (const auto &[key, value] : im.keys) {
      kyt_write_header_line(stream, im.number, 1, key.c_str(), value.c_str(), &err, &st);
      ASSERT_EQ(st, 0) << key;
    }
  }
  kyt_close_data_file(stream, &err, &st);
  ASSERT_EQ(st, 0);
}

// Replaces `from` by `to` in the header of the block with ID `block_id`
// ("2.Image.Psd"), so that it says what its data do not hold. The padding
// of that header gives or takes the difference: every block stays where it is.
inline void edit_header(const std::string &path, const std::string &block_id,
                        const std::string &from, const std::string &to) {
  std::string bytes = test_support::read_file(path);
  const std::size_t block = bytes.find("KYT_DataBlockID = " + block_id + " ;");
  ASSERT_NE(block, std::string::npos) << block_id;
  const std::size_t at = bytes.find(from, block);
  ASSERT_NE(at, std::string::npos) << from;
  bytes.replace(at, from.size(), to);
  const std::size_t padding = bytes.find(std::string(40, ' '), at);
  ASSERT_NE(padding, std::string::npos);
  if (to.size() > from.size())
    bytes.erase(padding, to.size() - from.size());
  else
    bytes.insert(padding, from.size() - to.size(), ' ');
  test_support::write_file(path, bytes);
}

// A block read back: dimensions, float data and header keys.
struct Block {
  bool found = false;
  long dim1 = 0, dim2 = 0;
  std::vector<float> data;
  std::map<std::string, std::string> keys;
};

inline Block read_block(const std::string &path, long number, int chain = 1) {
  Block b;
  int err = 0, st = 0;
  const int stream = kyt_open_data_file(path.c_str(), "read", &err, &st);
  if (stream < 0) return b;
  long *dim = nullptr;
  std::size_t size = 0;
  void *data = nullptr;
  if (kyt_read_data(stream, number, chain, &dim, &size, &data, MFloat, &err, &st) == 1 && st == 0) {
    b.found = true;
    b.dim1 = dim[0] >= 1 ? dim[1] : 0;
    b.dim2 = dim[0] >= 2 ? dim[2] : 1;
    b.data.assign(static_cast<const float *>(data),
                  static_cast<const float *>(data) + size / sizeof(float));
    constexpr const char *list = "program_test";
    if (kyt_read_header(stream, number, chain, list, &err, &st) == 1 && st == 0) {
      const char *key = nullptr, *value = nullptr;
      for (int more = kyt_first_header_element(list, &key, &value, &err, &st); more == 1 && key;
           more = kyt_next_header_element(list, &key, &value, &err, &st))
        b.keys[key] = value ? value : "";
    }
    kyt_free_header(list);
  }
  kyt_close_data_file(stream, &err, &st);
  return b;
}

// Block numbers of a chain in file order.
inline std::vector<long> block_numbers(const std::string &path, int chain = 1) {
  std::vector<long> list;
  int err = 0, st = 0;
  const int stream = kyt_open_data_file(path.c_str(), "read", &err, &st);
  if (stream < 0) return list;
  if (const long *numbers = kyt_block_numbers(stream, chain, &err, &st))
    list.assign(numbers + 1, numbers + 1 + numbers[0]);
  kyt_close_data_file(stream, &err, &st);
  return list;
}

#ifdef KYT_TOOL
// A fresh folder for each test and the kyt tool run in it.
class KytTool : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  void TearDown() override { kyt_free_all(); }

  Result kyt(const std::vector<std::string> &args) { return run(KYT_TOOL, args, dir.path("")); }
  std::string path(const std::string &name) const { return dir.path(name); }

  test_support::TempDir dir;
};
#endif

} // namespace program_test
