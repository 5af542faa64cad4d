#include "bramble_native/command_line.hpp"

#include <fstream>
#include <iterator>

namespace bramble_native {

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  bool export_seen = false;
  bool shots_seen = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // An empty value (an unset variable) is none: as a folder it would be the
    // working folder, or the root for a picture's path.
    const bool has_next = i + 1 < args.size() && !args[i + 1].empty();
    if (args[i] == "--export-web" && !export_seen) {
      export_seen = true;
      line.export_web = has_next ? args[i + 1] : std::string(kDefaultExportDir);
    } else if (args[i] == "--shots" && !shots_seen) {
      shots_seen = true;
      if (has_next) line.shots = args[i + 1];
    }
  }
  return line;
}

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<std::string> shots_dir() { return parse_command_line(process_args()).shots; }

}  // namespace bramble_native
