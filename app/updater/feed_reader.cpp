#include "app/updater/feed_reader.h"

#include <pugixml.hpp>

#include <cstdint>
#include <optional>

namespace quelto::app::updater {

namespace {

using base::Result;



std::string_view local_name(const char* name) {
  const std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// A character XML allows in a document (its Char production).
bool xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<std::uint32_t> character_reference(std::string_view digits) {
  const bool hex = !digits.empty() && digits.front() == 'x';
  if (hex) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char ch : digits) {
    std::uint32_t d = 0;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<std::uint32_t>(ch - '0');
    } else if (hex && ch >= 'a' && ch <= 'f') {
      d = static_cast<std::uint32_t>(ch - 'a' + 10);
    } else if (hex && ch >= 'A' && ch <= 'F') {
      d = static_cast<std::uint32_t>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + d;
  }
  if (!xml_char(value)) return std::nullopt;
  return value;
}

// The parser is told not to expand references, so each one is checked here: XML's five
// predefined entities and character references are expanded, any other name is refused
// (without a DOCTYPE nothing can define it, and nothing else is expanded). Control
// characters XML does not allow are refused too.
Result<std::string> expand_references(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      // Not a character XML allows, though the parser lets it through.
      return base::fail(0, "control character " + std::to_string(byte) + " in text or attribute");
    }
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const auto semi = raw.find(';', i + 1);
    if (semi == std::string_view::npos) return base::fail(0, "unterminated reference in text or attribute");
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "quot") {
      out += '"';
    } else if (!name.empty() && name.front() == '#') {
      const auto c = character_reference(name.substr(1));
      if (!c) return base::fail(0, "invalid character reference `&" + std::string(name) + ";`");
      append_utf8(out, *c);
    } else {
      return base::fail(0, "entity reference `&" + std::string(name) + ";` is not allowed");
    }
    i = semi;
  }
  return out;
}

// Every text and attribute value of the document, skipped parts included: a reference the
// reader refuses makes the whole document unreadable, wherever it stands.
Result<void> check_references(const pugi::xml_node& node) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    if (auto r = expand_references(a.value()); !r) return base::fail(std::move(r.error()));
  }
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata) {
      if (auto r = expand_references(child.value()); !r) return base::fail(std::move(r.error()));
    } else if (child.type() == pugi::node_element) {
      if (auto r = check_references(child); !r) return r;
    }
  }
  return {};
}

Result<ReleaseFeedLink> read_link(const pugi::xml_node& node) {
  std::optional<std::string> rel;
  std::optional<std::string> href;
  for (const pugi::xml_attribute& a : node.attributes()) {
    const std::string_view name = local_name(a.name());
    std::optional<std::string>* field = name == "rel" ? &rel : name == "href" ? &href : nullptr;
    if (field == nullptr) continue;
    if (field->has_value()) return base::fail(0, "duplicate field `@" + std::string(name) + "`");
    auto value = expand_references(a.value());
    if (!value) return base::fail(std::move(value.error()));
    *field = std::move(*value);
  }
  if (!rel) return base::fail(0, "missing field `@rel`");
  if (!href) return base::fail(0, "missing field `@href`");
  return ReleaseFeedLink{std::move(*rel), std::move(*href)};
}

// The children of `parent` named `field`, which must stand in one unbroken run (other
// elements before or after are skipped; one between two of them fails the read).
template <class T, class ReadOne>
Result<std::vector<T>> read_run(const pugi::xml_node& parent, std::string_view field, ReadOne read_one) {
  std::vector<T> items;
  enum class Run { before, inside, after } run = Run::before;
  for (const pugi::xml_node& child : parent.children()) {
    if (child.type() != pugi::node_element) continue;
    if (local_name(child.name()) != field) {
      if (run == Run::inside) run = Run::after;
      continue;
    }
    if (run == Run::after) return base::fail(0, "duplicate field `" + std::string(field) + "`");
    run = Run::inside;
    auto item = read_one(child);
    if (!item) return base::fail(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

Result<ReleaseFeedEntry> read_entry(const pugi::xml_node& node) {
  auto links = read_run<ReleaseFeedLink>(node, "link", read_link);
  if (!links) return base::fail(std::move(links.error()));
  return ReleaseFeedEntry{std::move(*links)};
}

}  // namespace

Result<ReleasesFeed> read_releases_feed(std::string_view text) {
  pugi::xml_document doc;
  // No escapes (checked and expanded above instead), no comments or processing instructions;
  // the DOCTYPE is kept as a node only so that it can be refused.
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol | pugi::parse_doctype;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) {
    return base::fail(0, std::string("malformed XML at offset ") + std::to_string(parsed.offset) + ": " +
                             parsed.description());
  }
  for (const pugi::xml_node& top : doc.children()) {
    if (top.type() == pugi::node_doctype) return base::fail(0, "a document type declaration is not allowed");
  }
  const pugi::xml_node root = doc.document_element();
  if (!root) return base::fail(0, "the document has no element");
  if (auto checked = check_references(root); !checked) return base::fail(std::move(checked.error()));
  auto entries = read_run<ReleaseFeedEntry>(root, "entry", read_entry);
  if (!entries) return base::fail(std::move(entries.error()));
  return ReleasesFeed{std::move(*entries)};
}

}  // namespace quelto::app::updater
