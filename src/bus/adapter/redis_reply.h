#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The Redis protocol pieces of the client: typed replies, the reply reader (hiredis's RESP
// parser filling our own reply tree) and the command formatter.
namespace vyx::bus {

// One node of a reply. Its texts and elements live in the memory of the RedisResponse it
// belongs to and are valid as long as that response.
struct RedisReply {
  enum class Type : std::uint8_t { kBulk, kStatus, kError, kInteger, kNil, kArray };
  Type type = Type::kNil;
  std::string_view str;  // bulk, status and error text
  std::int64_t integer = 0;
  std::span<RedisReply> elements;

  bool is_text() const noexcept { return type == Type::kBulk || type == Type::kStatus; }
  bool is_error() const noexcept { return type == Type::kError; }
  bool is_array() const noexcept { return type == Type::kArray; }
  // The first word of an error reply: its code ("WRONGTYPE", "LOADING", ...).
  std::string_view error_code() const noexcept;
};

// Bump allocation for the nodes and texts of one reply, released all at once: a page of a
// stream holds several nodes and texts per entry, and one free per page is cheaper than
// several per entry (and than a free from another thread into the reader's heap).
class ReplyArena {
 public:
  ReplyArena() = default;
  ReplyArena(const ReplyArena&) = delete;
  ReplyArena& operator=(const ReplyArena&) = delete;
  ~ReplyArena();
  void* allocate(std::size_t n, std::size_t align);

 private:
  struct Block;
  Block* blocks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  // Most replies are a few bytes ("+QUEUED"): blocks start small and double up to 64 KiB.
  std::size_t next_block_ = 512;
};

// One complete reply with the memory that holds it.
class RedisResponse {
 public:
  RedisResponse(std::unique_ptr<ReplyArena> arena, const RedisReply* root) noexcept
      : arena_(std::move(arena)), root_(root) {}
  const RedisReply& operator*() const noexcept { return *root_; }
  const RedisReply* operator->() const noexcept { return root_; }

 private:
  std::unique_ptr<ReplyArena> arena_;
  const RedisReply* root_;
};

// What went wrong with a command, as the client reports it.
enum class RedisErrc : std::uint8_t {
  kIo,            // reading or writing the connection failed, or it closed
  kNoConnection,  // no connection to the server right now (one is being re-established)
  kBackedUp,      // the server is not reading: the requests waiting to be written fill their bound
  kServer,        // the server answered with an error reply
  kProtocol,      // a reply the client cannot interpret
  kClosed,        // the client was closed
};

struct RedisError {
  RedisErrc code;
  std::string detail;  // kServer: the whole error reply, e.g. "WRONGTYPE Operation against ..."

  bool is_io() const noexcept {
    return code == RedisErrc::kIo || code == RedisErrc::kNoConnection || code == RedisErrc::kBackedUp;
  }
  std::string_view server_code() const noexcept;
};
std::string message(const RedisError& e);

// Incremental RESP parser: feed bytes as they arrive, take complete replies in order.
class RedisReplyReader {
 public:
  RedisReplyReader();
  ~RedisReplyReader();
  RedisReplyReader(const RedisReplyReader&) = delete;
  RedisReplyReader& operator=(const RedisReplyReader&) = delete;

  // False (with error() set) on a protocol error; the stream is unusable afterwards.
  bool feed(const char* data, std::size_t len);
  // The next complete reply; nullopt when more bytes are needed or after a protocol error.
  std::optional<RedisResponse> next();
  const std::string& error() const noexcept { return error_; }

  // Used by the parser's hooks: the arena of the reply being read, and its root node.
  ReplyArena& arena();
  RedisReply* new_root();

 private:
  void* reader_;
  std::unique_ptr<ReplyArena> arena_;
  std::string error_;
};

// Finds where replies end in a byte stream without building them, so that the one task
// reading a connection only cuts the stream and each requester parses its own replies. It
// keeps its place inside a reply that has not fully arrived. A bulk string of any length is
// framed: what the server stores is bounded by its own proto-max-bulk-len, which may be set
// past the default, and a length costs nothing until its bytes arrive.
class RespFramer {
 public:
  enum class Step : std::uint8_t { kComplete, kNeedMore, kError };

  // Scans buf from pos. kComplete: pos is just past the end of a complete top-level reply.
  // kNeedMore: pos is where scanning resumes once more bytes are appended.
  Step advance(std::string_view buf, std::size_t& pos);

 private:
  std::vector<std::int64_t> open_;  // elements still expected by each open array
};

// Appends one command in the protocol's request form: "*<argc>\r\n", then each argument as
// "$<length>\r\n<bytes>\r\n". A command can also be written piece by piece: its header, then
// each argument.
void append_redis_command(std::string& out, std::span<const std::string_view> args);
void append_redis_command_header(std::string& out, std::size_t argc);
void append_redis_arg(std::string& out, std::string_view arg);
inline void append_redis_command(std::string& out, std::initializer_list<std::string_view> args) {
  append_redis_command(out, std::span<const std::string_view>(args.begin(), args.size()));
}

}  // namespace vyx::bus
