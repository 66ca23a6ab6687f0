// kyt: companion tool for kyt data files. Each task is a subcommand; usage
// errors exit with 2, failures of a task with 1 after a message on standard
// error.
#include "kyt/commands.h"
#include "kyt/sample.h"

#include "datafile/cmpr.h"
#include "datafile/kytio.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

// The suite's version (CMake's project VERSION), which the Python module shows too.
constexpr const char *kVersion = "kyt " VESK_VERSION;

// The tool's version, then those of the library modules it reads and writes
// files with, as the programs show them in their help.
std::string version_text() {
  return std::string(kVersion) + "\n" + kytio_version() + "\n" + cmpr_version() + "\ndata format " +
         kyt_dataformat_version();
}

} // namespace

int main(int argc, char **argv) {
  try {
    CLI::App app{"Companion tool for kyt data files", "kyt"};
    app.require_subcommand(1);
    app.set_version_flag("--version", version_text, "Print the versions of kyt and its library");

    kyt::SampleOptions sample;
    CLI::App *sample_cmd = kyt::add_sample_command(app, sample);

    std::vector<std::pair<CLI::App *, kyt::Runner>> commands(7);
    commands[0].first = kyt::add_info_command(app, commands[0].second);
    commands[1].first = kyt::add_header_command(app, commands[1].second);
    commands[2].first = kyt::add_diff_command(app, commands[2].second);
    commands[3].first = kyt::add_png_command(app, commands[3].second);
    commands[4].first = kyt::add_import_command(app, commands[4].second);
    commands[5].first = kyt::add_export_command(app, commands[5].second);
    commands[6].first = kyt::add_view_command(app, commands[6].second);

    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
      // Help requests exit with 0, everything else is a usage error.
      return app.exit(e) == 0 ? 0 : 2;
    }

    if (sample_cmd->parsed()) return kyt::run_sample(sample);
    for (auto &[cmd, run] : commands)
      if (cmd->parsed()) return run();
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kyt: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kyt: unexpected failure\n");
  }
  return 1;
}
