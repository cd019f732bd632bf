// The engine state file: compact JSON, members in declared order, maps in key order, events in
// their own written form. Unknown members are read past and not written back.
#include <fmt/format.h>

#include "core/hex.h"
#include "core/json_record.h"
#include "core/json_text.h"
#include "payments/engine/engine.h"

namespace vyx::core::json {
template <>
struct FromJson<payments::BillingEvent> {
  static Result<payments::BillingEvent> read(Value v) { return payments::read_billing_event(v); }
};

template <>
struct FromJson<payments::QuoteRecord> {
  // Member names here and in put_record must stay the same, or a file this code writes would not
  // read back. put_record writes an absent optional as null, except `settling_since_ns`, which it
  // leaves out.
  static Result<payments::QuoteRecord> read(Value v) {
    payments::QuoteRecord r;
    auto done = RecordReader::for_struct(v, "QuoteRecord")
                    .required("idempotency_key", r.idempotency_key)
                    .required("payload_hash", r.payload_hash)
                    .required("capability", r.capability)
                    .required("caller_hex", r.caller_hex)
                    .required("requirements_b64", r.requirements_b64)
                    .required("payload_b64", r.payload_b64)
                    .optional("expires_at_ns", r.expires_at_ns)
                    .required("in_flight", r.in_flight)
                    .optional("in_flight_since_ns", r.in_flight_since_ns)
                    .optional("frozen", r.frozen)
                    .required("served", r.served)
                    .defaulted("redeemed", r.redeemed)
                    .defaulted("chain", r.chain)
                    .optional("billing", r.billing)
                    .defaulted("billing_published", r.billing_published)
                    .optional("settling_since_ns", r.settling_since_ns)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return r;
  }
};
}  // namespace vyx::core::json

namespace vyx::payments {

namespace cj = core::json;

namespace {

void put_state_key(std::string& out, std::string_view key) {
  cj::append_json_string(out, key);
  out += ':';
}

// Like put_bool and put_u64, ends with a comma, so it cannot write the last member of an object.
void put_state_text(std::string& out, std::string_view key, std::string_view value) {
  put_state_key(out, key);
  cj::append_json_string(out, value);
  out += ',';
}

void put_bool(std::string& out, std::string_view key, bool value) {
  put_state_key(out, key);
  out += value ? "true" : "false";
  out += ',';
}

// An absent value becomes null and a zero becomes 0, so the two stay apart in the file.
void put_u64(std::string& out, std::string_view key, const std::optional<std::uint64_t>& value) {
  put_state_key(out, key);
  out += value ? fmt::format("{}", *value) : "null";
  out += ',';
}

void put_record(std::string& out, const QuoteRecord& r) {
  out += '{';
  put_state_text(out, "idempotency_key", r.idempotency_key);
  put_state_text(out, "payload_hash", r.payload_hash);
  put_state_text(out, "capability", r.capability);
  put_state_text(out, "caller_hex", r.caller_hex);
  put_state_text(out, "requirements_b64", r.requirements_b64);
  put_state_text(out, "payload_b64", r.payload_b64);
  put_u64(out, "expires_at_ns", r.expires_at_ns);
  put_bool(out, "in_flight", r.in_flight);
  put_u64(out, "in_flight_since_ns", r.in_flight_since_ns);
  put_state_key(out, "frozen");
  if (r.frozen) {
    cj::append_json_string(out, *r.frozen);
  } else {
    out += "null";
  }
  out += ',';
  put_bool(out, "served", r.served);
  put_bool(out, "redeemed", r.redeemed);
  put_state_key(out, "chain");
  out += '[';
  for (std::size_t i = 0; i < r.chain.size(); ++i) {
    if (i) out += ',';
    r.chain[i].write(out);
  }
  out += "],";
  put_state_key(out, "billing");
  // The billing event goes in as a nested JSON value, not as a quoted string.
  out += r.billing ? r.billing->to_plain_json() : "null";
  out += ',';
  // The last member that is always there, so it leaves no comma behind; `settling_since_ns` brings
  // its own in front.
  put_state_key(out, "billing_published");
  out += r.billing_published ? "true" : "false";
  // Written only while present: a record without it keeps the bytes older builds wrote.
  if (r.settling_since_ns) out += fmt::format(",\"settling_since_ns\":{}", *r.settling_since_ns);
  out += '}';
}

// std::map iterates in key order, so equal maps give equal text whatever order they were filled
// in. An empty map gives {}.
template <class T, class F>
void put_state_map(std::string& out, const std::map<std::string, T>& m, F put_value) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    put_state_key(out, k);
    put_value(out, v);
  }
  out += '}';
}

void put_string_value(std::string& out, const std::string& v) { cj::append_json_string(out, v); }

}  // namespace

std::expected<EngineState, cj::Error> EngineState::from_store_json(std::string_view text) {
  return cj::read_document(text, [text](cj::Value v) -> cj::Result<EngineState> {
    EngineState s;
    auto done = cj::RecordReader::for_struct(v, "EngineState")
                    .defaulted("consumed", s.consumed)
                    .defaulted("consumed_transactions", s.consumed_transactions)
                    .defaulted("quotes", s.quotes)
                    .finish();
    if (!done) return std::unexpected(done.error());
    // Sizes the buffer for the first write after a load.
    s.written.size = text.size();
    return s;
  });
}

std::string EngineState::to_store_json() const {
  std::string out;
  write_store_json(out);
  return out;
}

// Edits add up over several calls until the next write clears them. Each quote and index a change
// touches must be named: once anything is declared, write_store_json may pass over what was not.
void EngineState::declare_edits(std::string_view quote_id, unsigned indexes) {
  written.declared = true;
  written.dirty.emplace(quote_id);
  written.dirty_indexes |= indexes;
}

// The order is before_change, the edits with their declare_edits, then the write. A declaration
// made earlier does not count for the new change, because `declared` is cleared here. Trust lost
// here comes back only with the next write, which then goes by the data itself.
void EngineState::before_change() {
  // The change before this one declared nothing: what it edited is not known.
  if (written.armed && !written.declared) written.trusted = false;
  written.armed = true;
  written.declared = false;
}

void EngineState::write_store_json(std::string& out) const {
  const std::size_t start = out.size();
  // Room for the last size plus growth: after a text of 10000 bytes, an empty `out` reserves 14096
  // and seldom has to reallocate.
  out.reserve(start + written.size + 4096);
  // Declarations are relied on only if a change was opened, it declared something, and no earlier
  // unwritten change went undeclared. Otherwise both indexes are rendered anew and quotes are
  // judged by comparison.
  const bool trust = written.trusted && written.armed && written.declared;
  // Each index keeps its rendered text between writes. It is rebuilt when its bit is dirty or
  // trust is missing, and otherwise appended as it stands.
  auto put_index = [&](const std::map<std::string, std::string>& m, std::string& text, unsigned which) {
    if (!trust || (written.dirty_indexes & which) != 0) {
      text.clear();
      put_state_map(text, m, put_string_value);
    }
    out += text;
  };
  out += '{';
  put_state_key(out, "consumed");
  put_index(consumed, written.consumed_text, kConsumedIndex);
  out += ',';
  put_state_key(out, "consumed_transactions");
  put_index(consumed_transactions, written.transactions_text, kTransactionIndex);
  out += ',';
  put_state_key(out, "quotes");
  out += '{';
  internal::write_members(
      out, quotes, written.entries,
      [&](const std::string& id, const QuoteRecord& was, const QuoteRecord& r) {
        // Under trust an undeclared quote counts as unchanged without a comparison. For the others
        // the records decide, so declaring a quote that ends up equal does no harm.
        return (trust && !written.dirty.contains(id)) || was == r;
      },
      put_state_key, put_record);
  out += "}}";
  // Only this document's bytes count, not what `out` held before it.
  written.size = out.size() - start;
  written.trusted = true;
  written.armed = false;
  written.declared = false;
  written.dirty.clear();
  written.dirty_indexes = 0;
}

namespace engine {

// Removes quotes that are finished and past their retention, and returns how many went. Without a
// retention nothing is removed.
std::size_t prune_terminal(EngineState& state, std::uint64_t now_ns, std::optional<std::uint64_t> terminal_retention_ns,
                           std::uint64_t settle_grace_ns, bool publishes) {
  if (!terminal_retention_ns || state.quotes.empty()) return 0;
  // Saturates instead of wrapping: 100 + UINT64_MAX would wrap to 99, a moment long past, and the
  // quote would be dropped at once. Here it gives UINT64_MAX.
  auto sat_add = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  std::vector<std::string> gone;
  for (const auto& [id, r] : state.quotes) {
    // A quote without an expiry, or one frozen, in flight, unbilled or unredeemed, is kept
    // whatever its age. An unpublished billing holds it back only where billings are published.
    // With expiry 1000, grace 50 and retention 200, it goes from 1250 on.
    const bool terminal = r.expires_at_ns && !r.frozen && r.billing && r.redeemed && (r.billing_published || !publishes) && !r.in_flight &&
                          now_ns >= sat_add(sat_add(*r.expires_at_ns, settle_grace_ns), *terminal_retention_ns);
    // Ids are collected first, because erasing inside the range-for would invalidate its iterator.
    if (terminal) gone.push_back(id);
  }
  for (const std::string& id : gone) {
    auto it = state.quotes.find(id);
    // The payload's entry goes only if it still names this quote; one that points to another quote
    // stays. This runs before the quote is erased, since the hash is read from its record.
    if (auto c = state.consumed.find(it->second.payload_hash); c != state.consumed.end() && c->second == id) {
      state.consumed.erase(c);
    }
    state.quotes.erase(it);
  }
  return gone.size();
}

}  // namespace engine

}  // namespace vyx::payments
