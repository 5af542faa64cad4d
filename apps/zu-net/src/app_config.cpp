/*
 * Fills in the application's configuration: names, version, main window, embedded front-end files
 * and first page.
 */
#include "bramble_native/ipc.hpp"
#include "bramble_native/startup.hpp"

namespace bramble_native::frontend_assets {
std::span<const zu_embed::EmbeddedFile> files();
}  // namespace bramble_native::frontend_assets

namespace bramble_native {

std::span<const zu_embed::EmbeddedFile> frontend_files() { return frontend_assets::files(); }

platform::AppConfig app_config() {
  platform::AppConfig config;
  config.product_name = "zu-net";
  config.version = "0.1.3";
  config.identifier = "com.zu.bramble";
  // The values are positional, so their order must match WindowConfig's fields.
  config.window = platform::WindowConfig{kMainWindow, "zu-net", 1100, 860, kStartPage};
  config.files = frontend_files();
  config.first_page = first_start_page;
  return config;
}

}  // namespace bramble_native
