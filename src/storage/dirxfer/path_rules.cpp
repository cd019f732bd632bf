/*
 * Judges manifest paths and link targets purely as text. Each rule starts from split, which cuts a
 * path into typed pieces, and then accepts or refuses by piece type. Paths to be written keep
 * their names as stored, while link checks compare folded names. check_link_target therefore
 * relies on a link set whose keys were folded the same way, as normal_components does it.
 */
#include "storage/dirxfer/path_rules.h"

#include <utf8proc.h>

#include <cstdlib>

namespace vyx::dirxfer {

namespace {

enum class Piece { Root, Current, Parent, Name };
// The name is a view into the text given to split, so that text must outlive the components.
struct Component {
  Piece piece;
  std::string_view name;  // Name only
};

// For example, "./a//../b/." gives Current, Name a, Parent, Name b. Parents are reported, not
// resolved, so each caller decides what they mean.
std::vector<Component> split(std::string_view path) {
  std::vector<Component> out;
  if (path.starts_with('/')) out.push_back({Piece::Root, {}});
  bool first = true;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (piece.empty()) continue;
    if (piece == ".") {
      // The out.empty() test matters for "/./a": the empty piece before the slash leaves first
      // set, but Root is already there, so the "." is dropped.
      if (first && out.empty()) out.push_back({Piece::Current, {}});
    } else if (piece == "..") {
      out.push_back({Piece::Parent, {}});
    } else {
      out.push_back({Piece::Name, piece});
    }
    first = false;
  }
  return out;
}

bool is_cased(utf8proc_int32_t cp) {
  const auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         utf8proc_islower(cp) || utf8proc_isupper(cp);
}

// Tells which characters are looked past when searching for the letters around a capital sigma, so
// that an apostrophe or a combining mark does not end the word.
bool is_case_ignorable(utf8proc_int32_t cp) {
  switch (cp) {
    case 0x0027: case 0x002E: case 0x003A: case 0x005E: case 0x0060: case 0x00A8: case 0x00AD:
    case 0x00AF: case 0x00B4: case 0x00B7: case 0x00B8: case 0x0387: case 0x05F4: case 0x2018:
    case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07:
    case 0xFF0E: case 0xFF1A:
      return true;
    default: break;
  }
  const auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

constexpr utf8proc_int32_t kCapitalSigma = 0x03A3;
constexpr utf8proc_int32_t kFinalSigma = 0x03C2;
constexpr utf8proc_int32_t kCapitalIWithDot = 0x0130;

}  // namespace

std::string fold_component(std::string_view component) {
  std::vector<utf8proc_int32_t> cps;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(component.data());
  auto left = static_cast<utf8proc_ssize_t>(component.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8 after all: the caller's duty, but never loop on it
      cp = 0xFFFD;
      n = 1;
    }
    cps.push_back(cp);
    p += n;
    left -= n;
  }

  std::string lower;
  lower.reserve(component.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const auto cp = cps[i];
    // utf8proc_tolower returns a single code point, so the pair, i and a combining dot above, is
    // written by hand.
    if (cp == kCapitalIWithDot) {  // the one unconditional multi-character lower-case mapping
      append_utf8(lower, 0x0069);
      append_utf8(lower, 0x0307);
      continue;
    }
    // The neighbours are looked up in cps, the text before lowering. A sigma with a letter before
    // it and none after takes the final form; one that stands alone has no letter before it and
    // takes the ordinary small form.
    if (cp == kCapitalSigma) {
      std::size_t j = i;
      while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
      const bool cased_before = j > 0 && is_cased(cps[j - 1]);
      std::size_t k = i + 1;
      while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
      const bool cased_after = k < cps.size() && is_cased(cps[k]);
      append_utf8(lower, cased_before && !cased_after ? kFinalSigma : utf8proc_tolower(cp));
      continue;
    }
    append_utf8(lower, utf8proc_tolower(cp));
  }

  // Composition runs last so that a letter followed by a combining mark and its precomposed form
  // end up as equal bytes. On failure the lowered text is returned uncomposed. The buffer is
  // allocated by utf8proc with malloc, hence the free.
  utf8proc_uint8_t* composed = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(lower.data()),
                              static_cast<utf8proc_ssize_t>(lower.size()), &composed,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return lower;
  std::string out(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n));
  std::free(composed);
  return out;
}

// An empty path gives an empty list, not nullopt. Names pass through lossy_utf8 first because
// fold_component needs UTF-8.
std::optional<std::vector<std::string>> normal_components(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& c : split(path)) {
    switch (c.piece) {
      case Piece::Current: break;
      case Piece::Name: out.push_back(fold_component(lossy_utf8(c.name))); break;
      case Piece::Root:
      case Piece::Parent: return std::nullopt;
    }
  }
  return out;
}

std::expected<std::filesystem::path, DirError> safe_join(const std::filesystem::path& root,
                                                         std::string_view relative) {
  // A NUL would end the name where the file system reads it: "a\0x" and "a\0y" would both
  // write the file a.
  if (relative.empty() || relative.find('\0') != std::string_view::npos) {
    return std::unexpected(DirError::unsafe_path(relative));
  }
  // Any non-empty text yields at least one component, so a successful result always lies below
  // root and is never root itself.
  auto out = root;
  for (const auto& c : split(relative)) {
    if (c.piece != Piece::Name) return std::unexpected(DirError::unsafe_path(relative));
    // A name holds no slash, so it cannot be absolute; appending an absolute path would replace
    // everything gathered so far.
    out /= std::filesystem::path(std::string(c.name));
  }
  return out;
}

std::expected<void, DirError> check_link_target(std::string_view link_path, std::string_view target,
                                                const SymlinkSet& links) {
  if (target.starts_with('/') || target.find('\0') != std::string_view::npos) {
    return std::unexpected(DirError::unsafe_path(target));
  }
  // The stack holds the folded directory the target has reached so far. For the link "a/b/l" it
  // starts as a, b; the target "../../x" empties it and leaves x, while "../../../x" meets a third
  // parent on an empty stack and is refused.
  auto stack = normal_components(link_path);
  if (!stack) return std::unexpected(DirError::unsafe_path(link_path));
  // A relative target starts from the directory holding the link, so the link's own name goes.
  // This also keeps the loop below from finding the link itself in the set.
  if (!stack->empty()) stack->pop_back();
  // A link below another link would be written through it.
  std::vector<std::string> prefix;
  for (const auto& name : *stack) {
    prefix.push_back(name);
    if (links.contains(prefix)) return std::unexpected(DirError::unsafe_path(link_path));
  }
  const auto pieces = split(target);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    switch (pieces[i].piece) {
      case Piece::Current: break;
      case Piece::Parent:
        if (stack->empty()) return std::unexpected(DirError::unsafe_path(target));
        stack->pop_back();
        break;
      case Piece::Name:
        stack->push_back(fold_component(lossy_utf8(pieces[i].name)));
        // Only a link with more pieces after it is refused: the file system would follow it, and
        // the stack would no longer describe where the target leads. With d in the set, "d/x" is
        // refused and "d" passes.
        if (i + 1 < pieces.size() && links.contains(*stack)) return std::unexpected(DirError::unsafe_path(target));
        break;
      case Piece::Root: return std::unexpected(DirError::unsafe_path(target));
    }
  }
  return {};
}

}  // namespace vyx::dirxfer
