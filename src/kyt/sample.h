// kyt sample: writes a data file of synthetic small-angle scattering images
// (rings with a power-law fall-off around a beam centre, counting noise, a
// beam-stop and detector-gap mask of dummies, optional variance arrays) with
// a complete detector geometry in every header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kyt {

// The values of the command line of `kyt sample`, with their defaults.
struct SampleOptions {
  std::string out;
  std::vector<long> dim{256, 256};
  long images = 1;
  bool variance = false;
  double dummy = -1.0;
  std::uint64_t seed = 1;
  std::string type = "float";
  std::string compression = "none";
  bool force = false;
  bool quiet = false;
};

// Adds the subcommand "sample" to `app`, filling `opt` when it is parsed.
CLI::App *add_sample_command(CLI::App &app, SampleOptions &opt);

// Writes the file described by `opt`. Returns the exit status: 0 when the file
// is complete under its name, 1 after a message on standard error, in which
// case no file of that name was created or changed.
int run_sample(const SampleOptions &opt);

} // namespace kyt
