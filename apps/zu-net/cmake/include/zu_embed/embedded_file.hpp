#pragma once
// A file compiled into the program by zu_embed_files() (cmake/EmbedFiles.cmake).

#include <span>
#include <string_view>

namespace zu_embed {

struct EmbeddedFile {
  std::string_view key;                 // "/" followed by the path below the embedded folder
  std::span<const unsigned char> bytes;
};

}  // namespace zu_embed
