/*
 * Turns reply bytes into reply trees, finds where replies end without building them, and writes
 * commands in request form. Bytes given to feed() wait in hiredis's reader until next() parses
 * them; the hooks in kReplyFunctions then build the nodes and texts in the current ReplyArena.
 * That arena gathers a reply across as many feed() and next() calls as it needs, then moves out
 * with the finished RedisResponse. RespFramer shares none of this and keeps only its count of open
 * arrays between calls.
 */
#include "bus/adapter/redis_reply.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>

namespace vyx::bus {

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;

RedisReplyReader& reader_of(const redisReadTask* task) { return *static_cast<RedisReplyReader*>(task->privdata); }

// Children are built in place in their parent's element list (allocated once, with the
// parent); only the root is allocated on its own. Nothing is freed node by node: the arena
// goes as a whole.
RedisReply* slot_for(const redisReadTask* task) {
  if (task->parent) {
    auto* parent = static_cast<RedisReply*>(task->parent->obj);
    return &parent->elements[static_cast<std::size_t>(task->idx)];
  }
  return reader_of(task).new_root();
}

// The text is copied because str points into hiredis's own input buffer, which does not outlive
// the parse. An empty text still takes one byte, so its view has a non-null pointer. The node must
// be returned: hiredis takes a null result for a failed allocation.
void* create_string(const redisReadTask* task, char* str, size_t len) {
  auto* r = slot_for(task);
  switch (task->type) {
    case REDIS_REPLY_ERROR: r->type = RedisReply::Type::kError; break;
    case REDIS_REPLY_STATUS: r->type = RedisReply::Type::kStatus; break;
    default: r->type = RedisReply::Type::kBulk; break;
  }
  auto* copy = static_cast<char*>(reader_of(task).arena().allocate(len ? len : 1, 1));
  if (len) std::memcpy(copy, str, len);
  r->str = std::string_view(copy, len);
  return r;
}

void* create_array(const redisReadTask* task, int elements) {
  auto* r = slot_for(task);
  r->type = RedisReply::Type::kArray;
  const auto n = elements > 0 ? static_cast<std::size_t>(elements) : 0;
  if (n) {
    auto* mem = reader_of(task).arena().allocate(n * sizeof(RedisReply), alignof(RedisReply));
    auto* first = static_cast<RedisReply*>(mem);
    // Every element starts as a constructed kNil node, since the hooks for the children assign to
    // these slots through slot_for.
    for (std::size_t i = 0; i < n; ++i) new (first + i) RedisReply();
    r->elements = std::span<RedisReply>(first, n);
  }
  return r;
}

void* create_integer(const redisReadTask* task, long long value) {
  auto* r = slot_for(task);
  r->type = RedisReply::Type::kInteger;
  r->integer = value;
  return r;
}

// A nil reply is a real node, so next() can tell it from the null object that means more bytes are
// needed.
void* create_nil(const redisReadTask* task) {
  auto* r = slot_for(task);
  r->type = RedisReply::Type::kNil;
  return r;
}

// The arena owns every node.
void free_object(void*) {}

// Filled by position, so the order must follow the members of hiredis's struct.
redisReplyObjectFunctions kReplyFunctions = {create_string, create_array, create_integer,
                                             create_nil, free_object};

std::string_view first_word(std::string_view s) {
  const auto sp = s.find(' ');
  return sp == std::string_view::npos ? s : s.substr(0, sp);
}

}  // namespace

struct ReplyArena::Block {
  Block* next;
  std::size_t size;
};

ReplyArena::~ReplyArena() {
  // The link is read before its block is freed, because it is stored inside that block. No node
  // destructors run, and RedisReply needs none.
  while (blocks_) {
    auto* next = blocks_->next;
    std::free(blocks_);
    blocks_ = next;
  }
}

// align must be a power of two for the mask to work: address 13 with align 8 gives (13 + 7) & ~7 =
// 16. Memory is handed out uninitialised.
void* ReplyArena::allocate(std::size_t n, std::size_t align) {
  auto aligned = [&](char* p) {
    return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) + align - 1) & ~(align - 1));
  };
  if (cur_) {
    char* p = aligned(cur_);
    if (p + n <= end_) {
      cur_ = p + n;
      return p;
    }
  }
  // A large piece gets a block of its own; the current block stays in use for small ones.
  const std::size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  // With 64 KiB blocks, a piece is large once n + align passes 16384 bytes.
  const bool large = n + align > kBlockBytes / 4;
  std::size_t size = kBlockBytes;
  if (!large) {
    // The first blocks of a reply are small; a block too small for this piece is skipped over.
    while (next_block_ < kBlockBytes && next_block_ < header + n + align) next_block_ *= 2;
    // A 600-byte text with align 1 and a 16-byte header needs 617 bytes, so a next_block_ of 512
    // grows to 1024; this block takes 1024 and the next one starts from 2048.
    size = std::min(next_block_, kBlockBytes);
    next_block_ = std::min(next_block_ * 2, kBlockBytes);
  } else {
    size = header + n + align;
  }
  auto* block = static_cast<Block*>(std::malloc(size));
  if (!block) throw std::bad_alloc();
  block->next = blocks_;
  block->size = size;
  blocks_ = block;
  char* start = reinterpret_cast<char*>(block) + header;
  char* p = aligned(start);
  if (!large) {
    cur_ = p + n;
    end_ = reinterpret_cast<char*>(block) + size;
  }
  return p;
}

std::string_view RedisReply::error_code() const noexcept {
  return is_error() ? first_word(str) : std::string_view();
}

// The view points into detail, so it must not outlive the error.
std::string_view RedisError::server_code() const noexcept {
  return code == RedisErrc::kServer ? first_word(detail) : std::string_view();
}

std::string message(const RedisError& e) {
  switch (e.code) {
    case RedisErrc::kIo: return "I/O error: " + e.detail;
    case RedisErrc::kNoConnection: return "no connection to the server: " + e.detail;
    case RedisErrc::kBackedUp: return "the server is not reading its requests: " + e.detail;
    case RedisErrc::kServer: return e.detail;
    case RedisErrc::kProtocol: return "protocol error: " + e.detail;
    case RedisErrc::kClosed: return "client closed";
  }
  return "unknown redis error";
}

RedisReplyReader::RedisReplyReader() : reader_(redisReaderCreateWithFunctions(&kReplyFunctions)) {
  if (!reader_) throw std::bad_alloc();
  static_cast<redisReader*>(reader_)->privdata = this;  // handed to every read task
}

RedisReplyReader::~RedisReplyReader() { redisReaderFree(static_cast<redisReader*>(reader_)); }

// Made on demand, because next() gives the previous arena away with its reply.
ReplyArena& RedisReplyReader::arena() {
  if (!arena_) arena_ = std::make_unique<ReplyArena>();
  return *arena_;
}

RedisReply* RedisReplyReader::new_root() {
  return new (arena().allocate(sizeof(RedisReply), alignof(RedisReply))) RedisReply();
}

bool RedisReplyReader::feed(const char* data, std::size_t len) {
  auto* r = static_cast<redisReader*>(reader_);
  if (redisReaderFeed(r, data, len) != REDIS_OK) {
    error_ = r->err ? r->errstr : "reader failure";
    return false;
  }
  return true;
}

std::optional<RedisResponse> RedisReplyReader::next() {
  auto* r = static_cast<redisReader*>(reader_);
  void* obj = nullptr;
  if (redisReaderGetReply(r, &obj) != REDIS_OK) {
    error_ = r->err ? r->errstr : "reader failure";
    // The half-built reply goes with its arena; no caller has seen any of its nodes.
    arena_.reset();
    return std::nullopt;
  }
  if (!obj) return std::nullopt;
  // Moving the unique_ptr leaves the blocks where they are, so the root pointer stays valid.
  return RedisResponse(std::move(arena_), static_cast<const RedisReply*>(obj));
}

// Traced on "*2\r\n$3\r\nfoo\r\n:1\r\n": the header pushes 2 and moves pos to 4, the bulk string
// moves it to 13 and leaves 1 expected, the integer moves it to 17 and closes the array, which
// gives kComplete. open_ carries over between calls, so one framer must stay with one stream.
RespFramer::Step RespFramer::advance(std::string_view buf, std::size_t& pos) {
  for (;;) {
    if (pos >= buf.size()) return Step::kNeedMore;
    const auto eol = buf.find("\r\n", pos + 1);
    if (eol == std::string_view::npos) return Step::kNeedMore;
    const char type = buf[pos];
    const auto line = buf.substr(pos + 1, eol - pos - 1);
    std::int64_t n = 0;
    if (type == '$' || type == '*') {
      std::string_view digits = line;
      const bool negative = !digits.empty() && digits.front() == '-';
      if (negative) digits.remove_prefix(1);
      // Eighteen digits stay below the limit of a 64-bit integer, so neither n nor the end
      // computed from it can overflow.
      if (digits.empty() || digits.size() > 18) return Step::kError;
      for (char c : digits) {
        if (c < '0' || c > '9') return Step::kError;
        n = n * 10 + (c - '0');
      }
      if (negative) n = -n;
      if (n < -1) return Step::kError;
    }
    switch (type) {
      case '+':
      case '-':
      case ':': pos = eol + 2; break;
      case '$': {
        if (n == -1) {
          pos = eol + 2;
          break;
        }
        const auto end = eol + 2 + static_cast<std::size_t>(n);
        // pos still points at the '$', so the length line is read again when more bytes come.
        if (end + 2 > buf.size()) return Step::kNeedMore;
        if (buf[end] != '\r' || buf[end + 1] != '\n') return Step::kError;
        pos = end + 2;
        break;
      }
      case '*':
        pos = eol + 2;
        // Empty and null arrays (0 and -1) have no elements to wait for and count as complete
        // items themselves.
        if (n > 0) {
          open_.push_back(n);
          continue;
        }
        break;
      default: return Step::kError;
    }
    // One item is complete: close the arrays it completes.
    for (;;) {
      if (open_.empty()) return Step::kComplete;
      // An array that reaches zero is itself one finished element of the array around it, so the
      // loop goes on outwards.
      if (--open_.back() > 0) break;
      open_.pop_back();
    }
  }
}

namespace {

void append_decimal_line(std::string& out, char type, std::size_t n) {
  char buf[24];
  buf[0] = type;
  // The type, up to 20 digits and the line end take 23 of the 24 bytes; the limit keeps two free
  // for "\r\n".
  auto [p, ec] = std::to_chars(buf + 1, buf + sizeof buf - 2, n);
  (void)ec;
  *p++ = '\r';
  *p++ = '\n';
  out.append(buf, p);
}

}  // namespace

// Exactly argc calls of append_redis_arg must follow, or the server misreads where the command
// ends.
void append_redis_command_header(std::string& out, std::size_t argc) { append_decimal_line(out, '*', argc); }

void append_redis_arg(std::string& out, std::string_view arg) {
  append_decimal_line(out, '$', arg.size());
  out.append(arg);
  out.append("\r\n", 2);
}

void append_redis_command(std::string& out, std::span<const std::string_view> args) {
  // An estimate that saves reallocations: 16 bytes per argument cover its '$', its length digits
  // and two line ends.
  std::size_t size = 16;
  for (const auto a : args) size += a.size() + 16;
  out.reserve(out.size() + size);
  append_redis_command_header(out, args.size());
  for (const auto a : args) append_redis_arg(out, a);
}

}  // namespace vyx::bus
