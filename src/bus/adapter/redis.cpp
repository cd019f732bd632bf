#include "bus/adapter/redis.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "bus/adapter/json_scan.h"
#include "bus/consumer/payload_view.h"
#include "core/base64.h"
#include "core/json_reader.h"
#include "core/json_text.h"
#include "core/rt/time.h"
#include "core/utf8.h"

namespace vyx::bus {

namespace json = core::json;

namespace {

// The record nests the raw value one level deeper than the reader's limit allows for it.
constexpr std::size_t kRawDepth = json::kDefaultMaxNesting - 1;

// The offset in `text` (valid JSON) of the first bracket that opens a container deeper than
// `max` levels, with `level` levels open before the text; nothing when it keeps within them.
std::optional<std::size_t> first_too_deep_bracket(std::string_view text, std::size_t level, std::size_t max) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++level > max) return i;
    } else if (c == ']' || c == '}') {
      --level;
    }
  }
  return std::nullopt;
}

// What the record reader parses with: only the record's own members become values, and what
// is nested inside them is checked but kept as a placeholder, so that a record costs memory in
// proportion to its text however many values its payload holds. Their depth is checked apart.
json::ParseOptions shallow_options() {
  json::ParseOptions opts;
  opts.duplicate_keys = json::DuplicateKeys::KeepAll;
  opts.max_nesting = 1;
  opts.defer_depth_errors = true;
  return opts;
}

// Raw bytes that the record can hold unchanged: exactly one JSON value with nothing around
// it, shallow enough that the record still reads. The quick scan settles the common case;
// what it does not accept (long numbers, say) is checked by the reader's rules in place, so
// that an event of many such values costs no tree of them.
bool is_exact_json_value(std::string_view raw) {
  if (raw.empty()) return false;
  if (auto end = scan_json_value(raw, 0, kRawDepth); end && *end == raw.size()) return true;
  const auto value = PayloadView::check(raw, kRawDepth);
  return value && value->root().raw().size() == raw.size();
}

// Unsigned decimal in the form the writer produces (no sign, no leading zero).
std::optional<std::uint64_t> plain_u64(std::string_view& rest) {
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0 || (n > 1 && rest[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, v);
  if (ec != std::errc() || p != rest.data() + n) return std::nullopt;
  rest.remove_prefix(n);
  return v;
}

bool eat(std::string_view& rest, std::string_view token) {
  if (!rest.starts_with(token)) return false;
  rest.remove_prefix(token.size());
  return true;
}

// The record exactly as this adapter writes it, read without building a document. Anything
// else (other member order, white space, other members) gives nullopt and goes to the reader.
std::optional<StoredRecord> read_own_record(std::string_view record) {
  std::string_view rest = record;
  if (!eat(rest, R"({"r":)")) return std::nullopt;
  const auto raw_begin = record.size() - rest.size();
  auto raw_end = scan_json_value(record, raw_begin, kRawDepth);
  if (!raw_end) return std::nullopt;
  const auto raw = record.substr(raw_begin, *raw_end - raw_begin);
  rest = record.substr(*raw_end);
  StoredRecord out;
  if (!eat(rest, R"(,"t":)")) return std::nullopt;
  auto t = plain_u64(rest);
  if (!t || !eat(rest, R"(,"s":)")) return std::nullopt;
  auto shard = plain_u64(rest);
  if (!shard || *shard > 65535) return std::nullopt;
  out.insertion_ts = *t;
  out.shard_id = static_cast<std::uint16_t>(*shard);
  if (rest == "}") {
    out.raw.assign(raw.begin(), raw.end());
    return out;
  }
  // Encoded payloads are rare; the reader decodes them.
  return std::nullopt;
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

AdapterError write_failure(const RedisError& e) {
  auto err = is_transient_write_error(e) ? AdapterError::transient(message(e)) : AdapterError::fatal(message(e));
  // A request that was handed to the connection before it broke (or was closed) may have been
  // carried out; only one that never left (no connection) is known not to be written.
  err.unconfirmed = e.code == RedisErrc::kIo || e.code == RedisErrc::kClosed;
  return err;
}

// The bulk string limit of a server that does not tell its own: Redis's default.
constexpr std::uint64_t kDefaultMaxBulk = std::uint64_t{512} << 20;
// Room in a bulk string for the record around the raw bytes: {"r":, the timestamp, the shard.
constexpr std::uint64_t kRecordFraming = 64;
// The record's "r" member is at most this many times the event: a control character escaped
// as \u00XX.
constexpr std::uint64_t kMaxRecordExpansion = 6;

// The server also holds one argument whole in a client's query buffer: past its
// client-query-buffer-limit, less the argument's closing CRLF, it closes the connection, failing
// every request on it; a batch carrying such an event did so at each retry. With the default
// limit (1 GiB) proto-max-bulk-len is the smaller one.
constexpr std::uint64_t kArgumentEnd = 2;

// A reply waiting for the client counts against its client-output-buffer-limit at the sizes of
// its allocations, up to a quarter above its bytes: past the hard limit of normal clients the
// server closes the connection, so that a page as large failed every poll of its shard (and
// every request beside it) without end. An entry of three quarters of the limit still comes
// alone, a page is kept to half of it, and the reads of concurrent polls go one at a time.
constexpr std::uint64_t kOutputLimitShare = 4;

// The server's settings that bound an event and a page, asked by init and again by each
// reconnection, in the order ServerLimits::take reads their values.
constexpr std::array<std::string_view, 3> kLimitSettings = {"proto-max-bulk-len", "client-query-buffer-limit",
                                                            "client-output-buffer-limit"};
std::vector<std::string_view> limit_command(std::size_t i) { return {"CONFIG", "GET", kLimitSettings[i]}; }

// The hard limit of normal clients in the value of CONFIG GET client-output-buffer-limit
// ("normal <hard> <soft> <seconds> replica ..."): none when it is 0 (no limit) or unreadable.
std::optional<std::uint64_t> normal_output_limit_of(const RedisReply& r) {
  if (!r.is_array() || r.elements.size() != 2 || !r.elements[1].is_text()) return std::nullopt;
  std::string_view text = r.elements[1].str;
  const auto next_word = [&text]() {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::string_view{};
    text.remove_prefix(start);
    const auto word = text.substr(0, text.find(' '));
    text.remove_prefix(word.size());
    return word;
  };
  while (true) {
    const auto word = next_word();
    if (word.empty()) return std::nullopt;
    if (word != "normal") continue;
    const auto hard = next_word();
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(hard.data(), hard.data() + hard.size(), v);
    if (ec != std::errc() || p != hard.data() + hard.size() || v / kOutputLimitShare * 3 <= kRecordFraming) {
      return std::nullopt;
    }
    return v;
  }
}

// The value of CONFIG GET <name>: a list of the name and the value (a map in RESP3), the value
// in decimal; none when it leaves no room for a record.
std::optional<std::uint64_t> config_limit_of(const RedisReply& r, std::uint64_t framing) {
  if (!r.is_array() || r.elements.size() != 2 || !r.elements[1].is_text()) return std::nullopt;
  const auto text = r.elements[1].str;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v <= framing) return std::nullopt;
  return v;
}

AdapterError single_error_reply(const RedisReply& r) {
  const auto code = r.error_code();
  if (is_transient_error_code(code) || is_transient_single_error_prefix(code)) {
    return AdapterError::transient(std::string(r.str));
  }
  return AdapterError::fatal(std::string(r.str));
}

// Notes an entry of the page that yields no event; the reason is made UTF-8 and cut to its
// bound (a record's message may quote a key of any length and any bytes).
void skip(ShardPollResult& page, std::uint16_t shard_id, std::string id, std::string_view reason) {
  const std::string text = lossy_utf8(reason);
  page.skipped.push_back(SkippedEntry{shard_id, std::move(id), std::string(core::utf8_prefix(text, kMaxSkipReason))});
}

// Built outside the coroutines: g++ 12 mishandles braced lists inside co_await expressions.
std::vector<std::string_view> ping_command() { return {"PING"}; }

// The text of a bulk (invalid UTF-8 replaced) or simple string reply.
std::optional<std::string> take_text(const RedisReply& r) {
  if (r.type == RedisReply::Type::kBulk) return lossy_utf8(r.str);
  if (r.type == RedisReply::Type::kStatus) return std::string(r.str);
  return std::nullopt;
}

}  // namespace

bool is_transient_error_code(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kCodes = {"LOADING", "MOVED", "ASK", "TRYAGAIN",
                                                             "CLUSTERDOWN", "MASTERDOWN", "READONLY"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

bool is_transient_single_error_prefix(std::string_view code) {
  static constexpr std::array<std::string_view, 9> kPrefixes = {
      "LOADING", "BUSY", "TRYAGAIN", "MASTERDOWN", "MOVED", "ASK", "READONLY", "CLUSTERDOWN", "NOREPLICAS"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return code.starts_with(p); });
}

bool is_transient_write_error(const RedisError& e) {
  if (e.is_io()) return true;
  if (e.code != RedisErrc::kServer) return false;
  const auto code = e.server_code();
  return is_transient_error_code(code) || is_transient_single_error_prefix(code);
}

std::string lossy_utf8(std::string_view s) {
  if (core::is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (!s.empty()) {
    const core::Utf8Char c = core::first_utf8_char(s);
    if (c.valid) {
      out.append(s.substr(0, c.length));
    } else {
      out += kReplacement;
    }
    s.remove_prefix(c.length);
  }
  return out;
}

std::expected<std::unique_ptr<RedisAdapter>, AdapterError> RedisAdapter::create(RedisAdapterConfig config) {
  auto endpoint = parse_redis_url(config.url);
  if (!endpoint) return std::unexpected(AdapterError::connection(endpoint.error()));
  return std::unique_ptr<RedisAdapter>(new RedisAdapter(std::move(config), std::move(*endpoint)));
}

// What the server's limits allow, from its replies to the three CONFIG GETs.
struct RedisAdapter::ServerLimits {
  std::atomic<std::uint64_t> max_event_bytes{0};
  // The byte budget of a page: config().max_page_bytes, at most half the server's output
  // limit of a client.
  std::atomic<std::uint64_t> page_bytes{kDefaultRedisPageBytes};
  // Set when the server limits what it holds of a reply for a client: the page reads of
  // concurrent polls then take read_turn_ one at a time.
  std::atomic<bool> bounded_reads{false};
  mutable std::mutex mu;
  std::string source;  // what sets max_event_bytes, for the refusal; under mu

  // Each reply is null when the command was refused.
  void take(const RedisReply* bulk_reply, const RedisReply* query_reply, const RedisReply* output_reply,
            std::uint64_t max_page_bytes) {
    std::uint64_t bulk = kDefaultMaxBulk;
    std::uint64_t framing = kRecordFraming;
    std::string text = "the server's default proto-max-bulk-len";
    if (bulk_reply) {
      if (auto v = config_limit_of(*bulk_reply, kRecordFraming)) {
        bulk = *v;
        text = "the server's proto-max-bulk-len";
      }
    }
    if (query_reply) {
      if (auto v = config_limit_of(*query_reply, kRecordFraming + kArgumentEnd);
          v && *v - kArgumentEnd - kRecordFraming < bulk - kRecordFraming) {
        bulk = *v;
        framing = kRecordFraming + kArgumentEnd;
        text = "the server's client-query-buffer-limit";
      }
    }
    text = fmt::format("{} of {} bytes, less {} for the record", text, bulk, framing);
    std::uint64_t page = max_page_bytes == 0 ? kDefaultRedisPageBytes : max_page_bytes;
    bool bounded = false;
    if (output_reply) {
      if (auto v = normal_output_limit_of(*output_reply)) {
        const std::uint64_t entry = *v / kOutputLimitShare * 3;
        if (entry - kRecordFraming < bulk - framing) {
          bulk = entry;
          framing = kRecordFraming;
          text = fmt::format("three quarters of the server's client-output-buffer-limit for normal clients of {} "
                             "bytes, less {} for the record",
                             *v, framing);
        }
        page = std::min(page, *v / 2);
        bounded = true;
      }
    }
    std::lock_guard lock(mu);
    max_event_bytes.store(bulk - framing, std::memory_order_relaxed);
    page_bytes.store(page, std::memory_order_relaxed);
    bounded_reads.store(bounded, std::memory_order_relaxed);
    source = std::move(text);
  }
};

RedisAdapter::RedisAdapter(RedisAdapterConfig config, RedisEndpoint endpoint)
    : config_(std::move(config)), endpoint_(std::move(endpoint)), limits_(std::make_shared<ServerLimits>()) {}

std::shared_ptr<RedisConnection> RedisAdapter::connection() const {
  std::lock_guard lock(conn_mutex_);
  return conn_;
}

std::expected<std::shared_ptr<RedisConnection>, AdapterError> RedisAdapter::gate() const {
  if (!initialized_.load(std::memory_order_acquire)) return std::unexpected(AdapterError::shutdown());
  auto conn = connection();
  if (!conn) return std::unexpected(AdapterError::transient("redis: re-init race; conn not yet set"));
  return conn;
}

rt::awaitable<AdapterResult> RedisAdapter::init() {
  if (initialized_.load(std::memory_order_acquire)) co_return AdapterResult{};
  auto runtime = rt::Runtime::current();
  if (!runtime) co_return std::unexpected(AdapterError::connection("the Redis client needs a runtime"));
  const RedisClientOptions client;
  // A server started again may have lower limits than the one init asked: each new session
  // asks again before it takes a request.
  RedisReconnectCommands again;
  for (const auto name : kLimitSettings) again.commands.push_back({"CONFIG", "GET", std::string(name)});
  again.on_replies = [limits = limits_, max_page = config_.max_page_bytes](const std::vector<RedisResponse>& replies) {
    const auto reply = [&](std::size_t i) { return replies[i]->is_error() ? nullptr : &*replies[i]; };
    limits->take(reply(0), reply(1), reply(2), max_page);
  };
  auto conn = co_await RedisConnection::open(*runtime, endpoint_, client, std::move(again));
  if (!conn) co_return std::unexpected(AdapterError::connection(message(conn.error())));
  // A stopped or hung server still has its connections accepted by the kernel, so only its
  // answer shows it is there: the start-up commands are part of connecting and share its
  // time limit, rather than leaving the bus's construction to its much longer adapter_timeout.
  const auto unanswered = [&](std::string_view command) {
    return std::unexpected(AdapterError::connection(fmt::format(
        "the server did not answer {} within the connect timeout of {} ms", command, client.connect_timeout.count())));
  };
  auto pong = co_await rt::timeout(client.connect_timeout, (*conn)->command(ping_command()));
  if (!pong) co_return unanswered("PING");
  if (!*pong) co_return std::unexpected(AdapterError::connection(message(pong->error())));
  if (!(**pong)->is_text()) co_return std::unexpected(AdapterError::connection("unexpected reply to PING"));
  // The server's own limits on one bulk string and on one argument in its query buffer bound
  // one event's record; a server that does not say (CONFIG refused or renamed) is taken to keep
  // the defaults.
  std::vector<std::expected<RedisResponse, RedisError>> limits;
  for (std::size_t i = 0; i < kLimitSettings.size(); ++i) {
    auto r = co_await rt::timeout(client.connect_timeout, (*conn)->command(limit_command(i)));
    if (!r) co_return unanswered("CONFIG GET");
    limits.push_back(std::move(*r));
  }
  const auto reply = [&](std::size_t i) { return limits[i] ? &**limits[i] : nullptr; };
  limits_->take(reply(0), reply(1), reply(2), config_.max_page_bytes);
  {
    std::lock_guard lock(conn_mutex_);
    conn_ = std::move(*conn);
  }
  initialized_.store(true, std::memory_order_release);
  co_return AdapterResult{};
}

rt::awaitable<AdapterResult> RedisAdapter::flush() {
  // Every batch was written before on_batch returned; what is left to confirm is that the
  // server is there at all, so that a flush against a dead or stopped server does not succeed.
  if (!initialized_.load(std::memory_order_acquire)) co_return AdapterResult{};
  auto conn = connection();
  if (!conn) co_return AdapterResult{};
  auto r = co_await rt::timeout(config_.command_timeout, conn->command(ping_command()));
  if (!r) co_return std::unexpected(AdapterError::connection("the server did not answer PING within command_timeout"));
  if (!*r) co_return std::unexpected(AdapterError::connection(message(r->error())));
  co_return AdapterResult{};
}

std::optional<Adapter::EventSizeLimit> RedisAdapter::max_event_size() const {
  std::lock_guard lock(limits_->mu);
  const auto bytes = limits_->max_event_bytes.load(std::memory_order_relaxed);
  if (bytes == 0) return std::nullopt;
  return EventSizeLimit{bytes, limits_->source, kMaxRecordExpansion};
}

const std::atomic<std::uint64_t>* RedisAdapter::live_event_bound() const noexcept { return &limits_->max_event_bytes; }

std::uint64_t RedisAdapter::stored_payload_size(ByteView raw) {
  const auto text = as_text(raw);
  if (is_exact_json_value(text)) return text.size();
  if (!core::is_valid_utf8(text)) return 2 + (text.size() + 2) / 3 * 4;
  // The escapes of append_json_string: two bytes for a quote, a backslash and the control
  // characters with a short escape, six for the other control characters.
  std::uint64_t size = 2 + text.size();
  for (const char c : text) {
    switch (c) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': size += 1; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) size += 5;
    }
  }
  return size;
}

rt::awaitable<AdapterResult> RedisAdapter::shutdown() {
  initialized_.store(false, std::memory_order_release);
  co_return AdapterResult{};
}

rt::awaitable<bool> RedisAdapter::is_healthy() {
  if (!initialized_.load(std::memory_order_acquire)) co_return false;
  auto conn = connection();
  if (!conn) co_return false;
  auto r = co_await rt::timeout(config_.command_timeout, conn->command(ping_command()));
  co_return r && *r && (**r)->is_text();
}

std::shared_ptr<const std::string> RedisAdapter::stream_key(std::uint16_t shard_id) {
  {
    std::shared_lock lock(keys_mutex_);
    if (auto it = stream_keys_.find(shard_id); it != stream_keys_.end()) return it->second;
  }
  std::unique_lock lock(keys_mutex_);
  if (auto it = stream_keys_.find(shard_id); it != stream_keys_.end()) return it->second;
  auto key = std::make_shared<const std::string>(config_.prefix + ":shard:" + std::to_string(shard_id));
  stream_keys_.emplace(shard_id, key);
  return key;
}

std::string RedisAdapter::serialize_event(const InternalEvent& event) {
  std::string rec;
  rec.reserve(event.raw.size() + 32);
  append_record(rec, event);
  return rec;
}

void RedisAdapter::append_record(std::string& rec, const InternalEvent& event) {
  const auto raw = event.raw.text();
  std::string_view encoding;
  rec += "{\"r\":";
  if (is_exact_json_value(raw)) {
    rec += raw;
  } else if (core::is_valid_utf8(raw)) {
    json::append_json_string(rec, raw);
    encoding = "text";
  } else {
    rec += '"';
    rec += core::to_base64(event.raw.view());
    rec += '"';
    encoding = "base64";
  }
  rec += ",\"t\":";
  append_u64(rec, event.insertion_ts);
  rec += ",\"s\":";
  append_u64(rec, event.shard_id);
  if (!encoding.empty()) {
    rec += ",\"e\":\"";
    rec += encoding;
    rec += '"';
  }
  rec += '}';
}

std::expected<StoredRecord, std::string> RedisAdapter::deserialize_event(std::string_view record) {
  if (auto own = read_own_record(record)) return std::move(*own);
  auto doc = json::Document::parse(record, shallow_options());
  if (!doc) return std::unexpected(doc.error().to_string());
  const auto root = doc->root();
  if (!root.is_object()) return std::unexpected(std::string("record is not an object"));
  std::optional<json::Value> r, t, s, e;
  for (auto m : root.members()) {
    if (m.value.too_deep()) {
      if (auto at = first_too_deep_bracket(m.value.raw(), 1, json::kDefaultMaxNesting)) {
        const auto offset = m.value.begin_offset() + *at;
        return std::unexpected(
            json::Error(json::ErrorCode::RecursionLimitExceeded, doc->position_at(offset + 1)).to_string());
      }
    }
    std::optional<json::Value>* slot = nullptr;
    const auto name = m.name();
    if (name == "r") slot = &r;
    else if (name == "t") slot = &t;
    else if (name == "s") slot = &s;
    else if (name == "e") slot = &e;
    // A member the record does not read is ignored however often it occurs: it changes
    // nothing the event is read from, and refusing it would lose the events of a writer that
    // adds fields of its own.
    else continue;
    if (*slot) return std::unexpected(fmt::format("duplicate field `{}`", name));
    *slot = m.value;
  }
  if (!r) return std::unexpected(std::string("missing field `r`"));
  StoredRecord out;
  if (t) {
    if (t->kind() != json::Kind::U64) return std::unexpected(std::string("field `t` is not a u64"));
    out.insertion_ts = t->as_u64();
  }
  if (s) {
    if (s->kind() != json::Kind::U64 || s->as_u64() > 65535) {
      return std::unexpected(std::string("field `s` is not a u16"));
    }
    out.shard_id = static_cast<std::uint16_t>(s->as_u64());
  }
  if (!e) {
    const auto raw = r->raw();
    out.raw.assign(raw.begin(), raw.end());
    return out;
  }
  if (!e->is_string() || !r->is_string()) return std::unexpected(std::string("malformed encoded payload"));
  if (e->as_string() == "text") {
    const auto text = r->as_string();
    out.raw.assign(text.begin(), text.end());
    return out;
  }
  if (e->as_string() == "base64") {
    auto bytes = core::from_base64(r->as_string());
    if (!bytes) return std::unexpected(std::string(core::message(bytes.error())));
    out.raw = std::move(*bytes);
    return out;
  }
  return std::unexpected(std::string("unknown payload encoding"));
}

std::string RedisAdapter::dedup_prefix(const Batch& batch) {
  return fmt::format("{:x}:{}:{}:", batch.producer_nonce, batch.shard_id, batch.sequence_start);
}

std::string RedisAdapter::format_transaction(const Batch& batch, std::string_view key) const {
  const auto prefix = dedup_prefix(batch);
  // What every XADD of the batch starts with, after its header: the command, the key and the
  // cap, up to the record field's name.
  std::string head;
  append_redis_arg(head, "XADD");
  append_redis_arg(head, key);
  if (config_.max_stream_len) {
    append_redis_arg(head, "MAXLEN");
    append_redis_arg(head, "~");
    append_redis_arg(head, std::to_string(*config_.max_stream_len));
  }
  append_redis_arg(head, "*");
  append_redis_arg(head, kRecordField);
  std::string dedup_field;
  append_redis_arg(dedup_field, kDedupField);
  const std::size_t argc = config_.max_stream_len ? 10 : 7;

  // Room for every record and its command framing, from the events' own sizes: one large
  // event must not make the estimate for all the small ones around it.
  const std::size_t framing = 16 + head.size() + dedup_field.size() + 2 * (prefix.size() + 24) + 48;
  std::size_t room = 64;
  for (const auto& e : batch.events) room += e.raw.size() + framing;
  std::string packed;
  packed.reserve(room);
  append_redis_command(packed, {"MULTI"});
  std::string record;
  std::string id = prefix;
  for (std::size_t i = 0; i < batch.events.size(); ++i) {
    record.clear();
    append_record(record, batch.events[i]);
    id.resize(prefix.size());
    append_u64(id, i);
    append_redis_command_header(packed, argc);
    packed += head;
    append_redis_arg(packed, record);
    packed += dedup_field;
    append_redis_arg(packed, id);
  }
  append_redis_command(packed, {"EXEC"});
  return packed;
}

bool is_plain_transaction_ack(std::string_view replies, std::size_t commands) {
  if (!eat(replies, "+OK\r\n")) return false;
  for (std::size_t i = 0; i < commands; ++i) {
    if (!eat(replies, "+QUEUED\r\n")) return false;
  }
  if (!eat(replies, "*")) return false;
  auto n = plain_u64(replies);
  if (!n || *n != commands || !eat(replies, "\r\n")) return false;
  for (std::size_t i = 0; i < commands; ++i) {
    // An entry id: a non-empty bulk string.
    if (!eat(replies, "$")) return false;
    auto len = plain_u64(replies);
    if (!len || *len == 0 || !eat(replies, "\r\n") || replies.size() < *len + 2) return false;
    replies.remove_prefix(*len);
    if (!eat(replies, "\r\n")) return false;
  }
  return replies.empty();
}

std::optional<AdapterError> RedisAdapter::refuse_oversized(const Batch& batch) const {
  const auto bound = limits_->max_event_bytes.load(std::memory_order_relaxed);
  if (bound == 0) return std::nullopt;
  for (std::size_t i = 0; i < batch.events.size(); ++i) {
    const auto raw = batch.events[i].raw.view();
    if (raw.size() <= bound / kMaxRecordExpansion) [[likely]] continue;
    const auto stored = stored_payload_size(raw);
    if (stored <= bound) continue;
    std::lock_guard lock(limits_->mu);
    return AdapterError::fatal(fmt::format(
        "event {} of the batch is {} bytes as stored, and the server now takes at most {} bytes per event ({}); "
        "nothing of the batch was written",
        i, stored, limits_->max_event_bytes.load(std::memory_order_relaxed), limits_->source));
  }
  return std::nullopt;
}

rt::awaitable<AdapterResult> RedisAdapter::on_batch(SharedBatch batch) {
  if (batch->events.empty()) co_return AdapterResult{};
  auto conn = gate();
  if (!conn) co_return std::unexpected(conn.error());
  if (auto refused = refuse_oversized(*batch)) co_return std::unexpected(std::move(*refused));
  const auto key = stream_key(batch->shard_id);
  auto packed = format_transaction(*batch, *key);

  const auto commands = batch->events.size();
  const auto expected_replies = commands + 2;
  // The time limit counts only silence: a reply queued behind a large one still arriving (a
  // poll's page of big events on the same connection) is waited for. The silence is the
  // connection's: behind a stopped server a shard's backlog of batches waits out one time-out,
  // not one each in turn (a batch given up on is unconfirmed, as it may still be carried out).
  auto sent = co_await (*conn)->request_raw_until_idle(std::move(packed), expected_replies, config_.command_timeout,
                                                       /*shared_silence=*/true);
  if (!sent) co_return std::unexpected(AdapterError::unconfirmed_transient("Redis command timeout"));
  if (!*sent) co_return std::unexpected(write_failure(sent->error()));
  // Nearly always the transaction went through: OK, QUEUED for each XADD, then the array of
  // the new entries' ids. That is checked on the bytes; anything else is parsed and judged.
  if (is_plain_transaction_ack(**sent, commands)) co_return AdapterResult{};
  RedisReplyReader reader;
  std::vector<RedisResponse> replies;
  replies.reserve(expected_replies);
  if (reader.feed((*sent)->data(), (*sent)->size())) {
    while (replies.size() < expected_replies) {
      auto r = reader.next();
      if (!r) break;
      replies.push_back(std::move(*r));
    }
  }
  if (replies.size() != expected_replies) {
    co_return std::unexpected(write_failure(RedisError{RedisErrc::kProtocol,
                                                       reader.error().empty() ? "incomplete reply" : reader.error()}));
  }
  // MULTI and the queued commands: an error there is a single error reply.
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    if (replies[i]->is_error()) co_return std::unexpected(single_error_reply(*replies[i]));
  }
  const auto& exec = *replies.back();
  switch (exec.type) {
    case RedisReply::Type::kNil: co_return AdapterResult{};
    case RedisReply::Type::kArray:
      for (const auto& r : exec.elements) {
        if (r.is_error()) {
          // The first failed command of the transaction decides, by its exact code.
          if (is_transient_error_code(r.error_code())) {
            co_return std::unexpected(AdapterError::transient(std::string(r.str)));
          }
          co_return std::unexpected(AdapterError::fatal(std::string(r.str)));
        }
      }
      co_return AdapterResult{};
    case RedisReply::Type::kError: co_return std::unexpected(single_error_reply(exec));
    default: co_return std::unexpected(AdapterError::fatal("unexpected reply to EXEC"));
  }
}

RedisAdapter::StreamSizes RedisAdapter::stream_sizes(std::uint16_t shard_id) const {
  std::lock_guard lock(sizes_mutex_);
  auto it = stream_sizes_.find(shard_id);
  return it == stream_sizes_.end() ? StreamSizes{} : it->second;
}

RedisAdapter::StreamSizes RedisAdapter::StreamSizes::with(const StreamSizes& more) const {
  StreamSizes out;
  out.largest = std::max(largest, more.largest);
  if (__builtin_add_overflow(entries, more.entries, &out.entries)) out.entries = std::numeric_limits<std::uint64_t>::max();
  return out;
}

void RedisAdapter::note_stream_sizes(std::uint16_t shard_id, const StreamSizes& seen) {
  if (seen.entries == 0) return;
  std::lock_guard lock(sizes_mutex_);
  auto& known = stream_sizes_[shard_id];
  known = known.with(seen);
}

std::uint64_t RedisAdapter::read_count(const StreamSizes& sizes, std::uint64_t budget_left, std::uint64_t wanted) {
  // Nothing read yet: one entry shows what the stream holds.
  if (sizes.entries == 0 || sizes.largest == 0) return std::min<std::uint64_t>(wanted, 1);
  std::uint64_t count = std::max<std::uint64_t>(1, budget_left / sizes.largest);
  // What a handful of entries showed is a weak guess of the rest: the count grows with what
  // has been seen, by kReadGrowth at most, until the budget alone decides.
  if (sizes.entries < std::numeric_limits<std::uint64_t>::max() / kReadGrowth) {
    count = std::min(count, sizes.entries * kReadGrowth);
  }
  return std::min(count, wanted);
}

rt::awaitable<ShardPollOutcome> RedisAdapter::poll_shard(std::uint16_t shard_id, std::optional<std::string> from_id,
                                                         std::uint64_t limit) {
  auto conn = gate();
  if (!conn) co_return std::unexpected(conn.error());
  const auto key = stream_key(shard_id);
  const std::uint64_t budget = limits_->page_bytes.load(std::memory_order_relaxed);

  // A page is read in rounds. XRANGE bounds a reply by its entry count only, so each round asks
  // for as many entries as the page's byte budget has room for at the size of the largest entry
  // seen; the page ends at the caller's limit, at the end of the stream, or when the next entry
  // would likely pass the budget. The first round of a page always asks for at least one entry,
  // so an entry larger than the budget comes alone.
  ShardPollResult page;
  const auto known = stream_sizes(shard_id);
  StreamSizes seen;  // this page's entries
  std::uint64_t held = 0;
  std::uint64_t examined_total = 0;
  bool any_positioned = false;
  std::optional<std::string> last_examined_id;
  std::optional<std::string> round_from = std::move(from_id);
  std::string packed;
  for (;;) {
    const auto remaining = limit - examined_total;
    // One more than the limit tells whether the stream holds more.
    const auto wanted = remaining == std::numeric_limits<std::uint64_t>::max() ? remaining : remaining + 1;
    // The page's first read goes by what earlier reads showed of the stream; later ones by what
    // this page has shown, so that one large entry long ago does not make every later page
    // small, while entries this page has not seen yet are still asked for in growing steps.
    const auto count = read_count(seen.entries == 0 ? known : seen, held < budget ? budget - held : 0, wanted);
    const std::string start = round_from ? "(" + *round_from : std::string("-");
    packed.clear();
    append_redis_command(packed, {"XRANGE", *key, start, "+", "COUNT", std::to_string(count)});
    // A page of large events can take longer than command_timeout to arrive; the limit is how long
    // the server may send nothing.
    // Under a server's output limit the replies of concurrent polls would wait for this one
    // connection together: one read at a time keeps them within it.
    std::optional<rt::MutexGuard> one_read;
    if (limits_->bounded_reads.load(std::memory_order_relaxed)) one_read.emplace(co_await read_turn_.lock());
    auto sent = co_await (*conn)->request_until_idle(std::move(packed), 1, config_.command_timeout);
    one_read.reset();
    if (!sent) co_return std::unexpected(AdapterError::transient("Redis XRANGE timeout"));
    if (!*sent) co_return std::unexpected(AdapterError::transient(message(sent->error())));
    const auto& reply = *(**sent).front();
    if (reply.is_error()) co_return std::unexpected(AdapterError::transient(std::string(reply.str)));
    if (!reply.is_array()) break;

    const auto n = reply.elements.size();
    const auto examined = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining));
    if (n > remaining) page.has_more = true;
    if (page.events.capacity() < page.events.size() + examined) page.events.reserve(page.events.size() + examined);
    bool round_positioned = examined > 0;
    for (std::size_t i = 0; i < examined; ++i) {
      const auto& entry = reply.elements[i];
      last_examined_id.reset();
      if (!entry.is_array() || entry.elements.empty()) {
        skip(page, shard_id, {}, "entry is not a list of an id and fields");
        continue;
      }
      auto id = take_text(entry.elements[0]);
      if (!id) {
        skip(page, shard_id, {}, "entry id is not a text");
        continue;
      }
      last_examined_id = *id;
      std::uint64_t entry_bytes = id->size();
      if (entry.elements.size() < 2) {
        skip(page, shard_id, *id, "entry has no fields");
        continue;
      }
      any_positioned = true;
      const auto& fields = entry.elements[1];
      if (!fields.is_array()) {
        skip(page, shard_id, *id, "entry fields are not a list");
        continue;
      }
      std::optional<std::string_view> record;
      std::optional<std::string> dedup;
      for (std::size_t f = 0; f + 1 < fields.elements.size(); f += 2) {
        const auto& name = fields.elements[f];
        const auto& value = fields.elements[f + 1];
        entry_bytes += name.str.size() + value.str.size();
        if (!name.is_text()) continue;
        if (name.str == kRecordField) {
          if (value.type == RedisReply::Type::kBulk) record = value.str;
        } else if (name.str == kDedupField) {
          if (auto text = take_text(value)) dedup = std::move(*text);
        }
      }
      held += entry_bytes;
      seen.largest = std::max(seen.largest, entry_bytes);
      ++seen.entries;
      if (!record) {
        skip(page, shard_id, *id, fmt::format("entry has no record field `{}`", kRecordField));
        continue;
      }
      auto parsed = deserialize_event(*record);
      if (!parsed) {
        skip(page, shard_id, *id, "unreadable record: " + parsed.error());
        continue;
      }
      page.events.push_back(StoredEvent{std::move(*id), std::move(dedup), std::move(parsed->raw),
                                        parsed->insertion_ts, parsed->shard_id});
    }
    examined_total += examined;
    // The next round starts after this one's last entry; one without a readable id leaves
    // nowhere to start from, and the page ends there.
    round_positioned = round_positioned && last_examined_id.has_value();
    if (n > remaining || n < count || examined_total >= limit) {
      // The limit, or the end of the stream; a round that filled the limit exactly leaves
      // unknown whether more follow, which has_more then claims.
      if (n == count && n <= remaining) page.has_more = true;
      break;
    }
    if (!round_positioned || held >= budget || (budget - held) < seen.largest) {
      page.has_more = true;  // a full round: the stream likely holds more
      break;
    }
    round_from = last_examined_id;
  }
  note_stream_sizes(shard_id, seen);
  if (any_positioned && last_examined_id) {
    page.next_id = std::move(last_examined_id);
  } else if (!page.events.empty()) {
    page.next_id = page.events.back().id;
  }
  co_return page;
}

}  // namespace vyx::bus
