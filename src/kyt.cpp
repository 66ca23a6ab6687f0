// kyt: companion tool for kyt data files. Each task is a subcommand; usage
// errors exit with 2, failures of a task with 1 after a message on standard
// error.
#include "kyt/sample.h"

#include <CLI/CLI.hpp>

int main(int argc, char **argv) {
  CLI::App app{"Companion tool for kyt data files", "kyt"};
  app.require_subcommand(1);

  kyt::SampleOptions sample;
  CLI::App *sample_cmd = kyt::add_sample_command(app, sample);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // Help requests exit with 0, everything else is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  if (sample_cmd->parsed()) return kyt::run_sample(sample);
  return 2;
}
