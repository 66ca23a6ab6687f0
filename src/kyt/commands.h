// The inspection and conversion commands of kyt. Each add_*_command adds its
// subcommand to `app` and returns it with the function that runs it after
// parsing; that function returns the exit status.
#pragma once

#include <functional>
#include <utility>

namespace CLI {
class App;
}

namespace kyt {

using Runner = std::function<int()>;

CLI::App *add_info_command(CLI::App &app, Runner &run);
CLI::App *add_header_command(CLI::App &app, Runner &run);
CLI::App *add_diff_command(CLI::App &app, Runner &run);
CLI::App *add_png_command(CLI::App &app, Runner &run);
CLI::App *add_import_command(CLI::App &app, Runner &run);
CLI::App *add_export_command(CLI::App &app, Runner &run);
CLI::App *add_view_command(CLI::App &app, Runner &run);

} // namespace kyt
