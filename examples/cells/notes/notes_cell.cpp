/*
 * Keeps a list of notes in memory and serves it through two listeners: a door that tells callers
 * where the cell is, and the cell that answers List and Add. A request reaches Impl through a
 * handler, which checks the caller's ability, decodes the payload and then works on the notes.
 * Both listeners share one Impl, whose mutex guards the notes and the next id. The cell has to be
 * up before the door, because the door hands out the cell's address, and they stop in the opposite
 * order.
 */
#include "notes_cell.hpp"

#include <mutex>

#include "zu/clock.hpp"
#include "zu/text.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire_testing/test_cell.hpp"

namespace zu_examples::notes {
namespace {

using zu_wire::codec::Refusal;
using zu_wire_testing::Act;
using zu_wire_testing::CallSeen;

constexpr std::string_view kRead = "notes:read";
constexpr std::string_view kWrite = "notes:write";
constexpr std::string_view kCellVersion = "0.1.0";

// Names both the operation and the missing ability, so the caller can see which grant to ask for.
Act refuse_right(std::string_view op, std::string_view ability) {
  return Act::refuse(Refusal{Refusal::Right{"notes: " + std::string(op) + " needs the ability " +
                                            std::string(ability) + "; the caller's chain does not grant it"}});
}

}  // namespace

std::vector<std::string> first_notes() {
  return {
      "This list came over the wire from the notes cell, a small example program on this computer.",
      "zu-net asked the door's net.find where the cell runs, then called it with a signed proof.",
      "Write a note below: it goes to the cell and comes back in the list.",
  };
}

struct NotesCell::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    // Goes through keep, so the first notes get ids 1, 2, 3 in the given order. No lock is needed
    // as no listener runs yet. The limits in add are not applied to these notes.
    for (auto& text : options.notes) keep(std::move(text));
    options.notes.clear();
  }

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // The caller holds mu, except in the constructor. Returns a copy, because a reference into the
  // vector could dangle after a later push_back.
  Note keep(std::string text) {
    Note note{next_id++, std::move(text), zu::unix_ms()};
    notes.push_back(note);
    return note;
  }

  zu::Expected<Note, std::string> add(std::string text) {
    // Trimming only decides whether there is any text; what is kept is the text as sent, outer
    // spaces included.
    if (zu::trim_unicode(text).empty()) return zu::unexpected(std::string("a note needs some text"));
    // Counts bytes, not characters: 500 pass and 501 are refused, and an accented letter in UTF-8
    // uses up two or more.
    if (text.size() > kMaxNoteBytes) {
      return zu::unexpected("a note holds at most " + std::to_string(kMaxNoteBytes) + " bytes; this one has " +
                            std::to_string(text.size()));
    }
    // The count check and the insertion share one lock; otherwise two Adds arriving at 99 notes
    // could both pass and leave 101.
    std::lock_guard lock(mu);
    if (notes.size() >= kMaxNotes) {
      return zu::unexpected("the notes cell keeps at most " + std::to_string(kMaxNotes) + " notes");
    }
    return keep(std::move(text));
  }

  Act answer(const CallSeen& call) {
    using zu_wire::codec::enc;
    if (call.op == List::ID) {
      if (!call.caller.grants(kRead)) return refuse_right("List", kRead);
      std::vector<Note> copy;
      {
        // The lock covers only the copy, so encoding and logging do not hold up an Add on another
        // connection.
        std::lock_guard lock(mu);
        copy = notes;
      }
      log("notes: List answered with " + std::to_string(copy.size()) + " notes");
      return Act::reply(enc(copy));
    }
    if (call.op == Add::ID) {
      // The ability is checked before the payload is decoded, so a caller without it gets the same
      // refusal whatever it sent.
      if (!call.caller.grants(kWrite)) return refuse_right("Add", kWrite);
      auto request = zu_wire::codec::dec<NewNote>(call.payload);
      if (!request) {
        return Act::refuse(Refusal{Refusal::Decode{"Add: " + std::string(zu_wire::codec::text(request.error()))}});
      }
      Add::Resp kept = add(std::move(request->text));
      log(kept ? "notes: Add kept note " + std::to_string(kept->id) : "notes: Add refused: " + kept.error());
      // A note turned down by add is still a normal reply, with the reason in the error half of
      // the result. Act::refuse is kept for a missing right, an undecodable payload and an unknown
      // operation.
      return Act::reply(enc(kept));
    }
    return Act::refuse(Refusal{Refusal::UnknownOp{call.op}});
  }

  zu_wire::find::FindAnswer find(const zu_wire::find::FindReq& request) const {
    using namespace zu_wire::find;
    // The major version must match exactly: notes@2 is as absent as another name.
    if (request.name != NotesApi::NAME || request.major != NotesApi::MAJOR) {
      // The name is the caller's: escaped, it cannot start a line of its own.
      log("door: net.find " + zu::escape_label(request.name) + "@" + std::to_string(request.major) + ": not here");
      return zu::unexpected(FindError{FindError::NotFound{}});
    }
    log("door: net.find notes@1 -> " + cell_addr);
    const Replica replica{cell_addr, options.node_id, std::string(kCellVersion), NotesApi::SCHEMA, 0};
    return FindReply{{replica}, false};
  }

  Options options;
  mutable std::mutex mu;  // guards the two below
  std::vector<Note> notes;
  std::uint64_t next_id = 1;
  // Declared after the state their handlers use, so they stop before it goes.
  std::string cell_addr;
  std::unique_ptr<zu_wire_testing::TestCell> cell;
  std::unique_ptr<zu_wire_testing::TestCell> door;
};

NotesCell::NotesCell(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The handlers hold this raw pointer. It stays valid because Impl lives on the heap and
  // NotesCell cannot be copied.
  Impl* impl = impl_.get();

  zu_wire_testing::CellConfig cell;
  cell.api = std::string(NotesApi::NAME);
  cell.major = NotesApi::MAJOR;
  cell.schema = NotesApi::SCHEMA;
  cell.ops = zu_wire::op_hashes<NotesApi>();
  cell.record = false;  // a cell that runs for hours keeps nothing per call
  cell.on_call = [impl](const CallSeen& call) { return impl->answer(call); };
  impl->cell = std::make_unique<zu_wire_testing::TestCell>(std::move(cell));
  // Set before the door exists, so find can read it without a lock.
  impl->cell_addr = impl->cell->addr();

  auto door = zu_wire_testing::finder_config([impl](const zu_wire::find::FindReq& request) {
    return std::optional<zu_wire::find::FindAnswer>(impl->find(request));
  });
  door.record = false;
  impl->door = std::make_unique<zu_wire_testing::TestCell>(std::move(door));
}

NotesCell::~NotesCell() { stop(); }

// The door goes first, so it does not send callers to a cell that has already stopped. An explicit
// stop is followed by a second one from the destructor, so the listeners' own stop must bear being
// called twice.
void NotesCell::stop() {
  impl_->door->stop();
  impl_->cell->stop();
}

std::string NotesCell::door_addr() const { return impl_->door->addr(); }
std::uint16_t NotesCell::door_port() const { return impl_->door->port(); }
std::string NotesCell::cell_addr() const { return impl_->cell_addr; }

}  // namespace zu_examples::notes
