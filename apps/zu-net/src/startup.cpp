#include "bramble_native/startup.hpp"

#include <signal.h>

#include <iostream>
#include <memory>

#include "bramble_native/command_line.hpp"
#include "bramble_native/export_web.hpp"
#include "bramble_native/ipc.hpp"
#include "bramble_native/resource_dir.hpp"
#include "bramble_native/runtime.hpp"
#include "zu/text.hpp"
#include "zu/unique_fd.hpp"
#include "zu_gate/proof.hpp"

namespace bramble_native {
namespace {

bool g_left_work_running = false;

// Export mode records the resource folder only when it holds a faces.toml, so
// that an unrelated program folder is never taken as the faces folder.
void record_resource_dir_for_export() {
  auto dir = resolve_resource_dir();
  if (!dir) return;
  std::error_code ec;
  if (std::filesystem::exists(*dir / "faces.toml", ec)) set_resource_dir(*dir);
}

void setup(platform::Webview& app) {
  if (auto dir = resolve_resource_dir()) set_resource_dir(*dir);
  if (shots_dir()) {
    // Off screen, so the screenshot run does not cover the user's desktop.
    (void)app.move_window(kMainWindow, -6000, 40);
  }
}

int run_window() {
  // Every net.find lookup of a cell call asks this source for a fresh proof.
  zu_gate::enable_find();
  auto app = platform::create_webview(app_config());
  if (!app) {
    std::cerr << "bramble-native: " << app.error() << std::endl;
    return kExitFatal;
  }
  // Quitting does not wait for network work: when some is still running the
  // runtime is left alive for it (released, never destroyed) and the process
  // ends without joining it. Answers that work gives later are dropped by the
  // window, which has released every pending reply when its loop ended.
  auto runtime = std::make_unique<Runtime>();
  auto status = (*app)->run(setup, [&runtime](platform::Webview& view, const std::string& name,
                                              const zu_json::Value& args, platform::IpcReply reply) {
    return handle_ipc(view, *runtime, name, args, reply);
  });
  if (!runtime->stop_or_abandon()) {
    (void)runtime.release();
    g_left_work_running = true;
  }
  if (!status) {
    std::cerr << "bramble-native: " << status.error() << std::endl;
    return kExitFatal;
  }
  return *status;
}

}  // namespace

bool left_work_running() { return g_left_work_running; }

int main(const std::vector<std::string>& args) {
  platform::prepare_environment();
  // A child that goes away while we write its input must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  // Started with a standard stream closed, the display connection or a file
  // would take its number, and our messages would be written into it.
  if (auto filled = zu::fill_closed_standard_streams(); !filled) {
    std::cerr << "bramble-native: " << filled.error().message() << std::endl;
    return kExitFatal;
  }

  const auto config = app_config();
  bool has_start_page = false;
  for (const auto& file : config.files) has_start_page = has_start_page || file.key == std::string("/") + kStartPage;
  if (!has_start_page) {
    std::cerr << "error: the generated application context failed during creation: no " << kStartPage
              << " among the embedded files" << std::endl;
    return kExitFatal;
  }

  const CommandLine line = parse_command_line(args);
  if (line.export_web) {
    record_resource_dir_for_export();
    auto exported = export_web::run(*line.export_web, frontend_files());
    if (!exported) {
      // It names files and faces.toml's texts: control characters go out as escapes.
      std::cerr << "export-web: " << zu::escape_lines(exported.error()) << std::endl;
      return kExitExportFailed;
    }
    return kExitOk;
  }
  return run_window();
}

}  // namespace bramble_native
