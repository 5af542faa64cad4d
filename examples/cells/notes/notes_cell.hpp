#pragma once
// The example notes cell and a door in front of it, each on a 127.0.0.1 port
// of its own, for scripts/run.sh and the notes tests.
//
// The door serves net.find only: it answers Find for the notes API with the
// cell's address and refuses a hello for any other API with NoCell, as a
// door that runs no cell itself would, so a caller goes door -> net.find ->
// cell. The cell checks every caller's proof at the hello and serves List
// (ability notes:read) and Add (ability notes:write) from memory: the notes
// last as long as the cell.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "notes_api.hpp"

namespace zu_examples::notes {

inline constexpr std::size_t kMaxNotes = 100;
inline constexpr std::size_t kMaxNoteBytes = 500;

// The notes a cell starts with: they tell a newcomer what the face shows.
std::vector<std::string> first_notes();

class NotesCell {
 public:
  struct Options {
    std::string node_id;                          // the node net.find names for the cell
    std::vector<std::string> notes;               // kept in this order before any Add
    std::function<void(const std::string&)> log;  // one line per answer; unset logs nothing
  };

  // Starts both listeners; they serve on threads of their own until stop().
  explicit NotesCell(Options options);
  ~NotesCell();
  NotesCell(const NotesCell&) = delete;
  NotesCell& operator=(const NotesCell&) = delete;

  std::string door_addr() const;  // "127.0.0.1:<port>"
  std::uint16_t door_port() const;
  std::string cell_addr() const;

  // Closes both listeners and every connection; also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zu_examples::notes
