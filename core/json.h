// Strict JSON reading for every record the program reads, and the number forms it writes.
//
// A record is a plain struct that describes its fields once, next to its definition, through an
// ADL-found `json_record` function:
//
//   constexpr auto json_record(std::type_identity<Settings>) {
//     return core::json::record("Settings", core::json::field("voice", &Settings::voice),
//                               core::json::field("speed", &Settings::speed));
//   }
//
// and is then read with `from_text<Settings>(text)` or `from_value<Settings>(value)`. The rules are
// the same everywhere: keys match exactly, unknown keys are skipped (their values must still be
// well-formed), a field key twice is an error, a missing required field is reported by name, types
// are strict, a record may also be written positionally as an array of its values in field order,
// only white space may follow the root value, and in maps the later entry wins. `std::optional`
// fields may be missing or null; fields marked `defaulted` keep their initial value when missing.
//
// Messages follow serde_json's wording ("missing field `speed`", "invalid type: string \"1.2\",
// expected f32", "trailing characters") and, when reading text, end with " at line L column C".
// A parsed value (`nlohmann::json`) is read in ascending key order and its messages carry no
// position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace core::json {

// Where a reading error was found: 1-based line; the column counts the bytes of that line read so
// far (so it names the last byte taken, or the offending byte for a syntax error).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Error {
  std::string message;
  std::optional<Position> position;

  // The message, with " at line L column C" when the position is known.
  std::string text() const;
};

using Status = std::expected<void, Error>;

enum class Kind { null, boolean, number, string, array, object };

// A JSON number as read: a non-negative integer, a negative integer, or anything else as a double.
struct Number {
  enum class Type { unsigned_integer, signed_integer, floating };
  Type type = Type::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A cursor over one JSON document. Every value is first looked at with `peek`, then taken with the
// `read_*` call of its kind, skipped, or refused with `invalid_type`. Containers are walked with
// begin/next/end; `end_*` is called on every path, also after a failure inside the container.
class Source {
 public:
  virtual ~Source() = default;

  virtual std::expected<Kind, Error> peek() = 0;
  virtual std::expected<std::string, Error> read_string() = 0;
  virtual std::expected<Number, Error> read_number() = 0;
  virtual std::expected<bool, Error> read_bool() = 0;
  virtual Status read_null() = 0;
  virtual Status skip() = 0;
  // Takes the scalar that `peek` reported and describes it: "invalid type: X, expected {expected}".
  virtual Error invalid_type(std::string_view expected) = 0;

  virtual Status begin_array() = 0;
  // True when another element follows; the array's end is left for `end_array`.
  virtual std::expected<bool, Error> next_element() = 0;
  virtual Status end_array() = 0;

  virtual Status begin_object() = 0;
  // The next key, or nothing at the object's end; `member_value` then moves to its value.
  virtual std::expected<std::optional<std::string>, Error> next_key() = 0;
  virtual Status member_value() = 0;
  virtual Status end_object() = 0;

  // Gives an error without a position the current one (text sources only).
  virtual Error locate(Error error) = 0;
};

// Reads a document from text (bytes that should be UTF-8; invalid UTF-8 in a string is refused).
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  std::expected<Kind, Error> peek() override;
  std::expected<std::string, Error> read_string() override;
  std::expected<Number, Error> read_number() override;
  std::expected<bool, Error> read_bool() override;
  Status read_null() override;
  Status skip() override;
  Error invalid_type(std::string_view expected) override;
  Status begin_array() override;
  std::expected<bool, Error> next_element() override;
  Status end_array() override;
  Status begin_object() override;
  std::expected<std::optional<std::string>, Error> next_key() override;
  Status member_value() override;
  Status end_object() override;
  Error locate(Error error) override;

  // After the root value: only white space may follow.
  Status finish();

 private:
  void skip_white_space();
  std::optional<unsigned char> peek_byte() const;
  Position position_of(std::size_t index) const;
  Error error_here(std::string message) const;
  Error error_ahead(std::string message) const;
  Status expect_ident(std::string_view rest);
  Status read_escape(std::string& out);
  std::expected<std::uint16_t, Error> read_hex4();
  Status enter();

  std::string_view text_;
  std::size_t index_ = 0;
  std::vector<bool> first_;  // per open container: no element read yet
};

// Reads an already-parsed value; objects are walked in ascending key order, no positions.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const nlohmann::json& root) : current_(&root) {}

  std::expected<Kind, Error> peek() override;
  std::expected<std::string, Error> read_string() override;
  std::expected<Number, Error> read_number() override;
  std::expected<bool, Error> read_bool() override;
  Status read_null() override;
  Status skip() override;
  Error invalid_type(std::string_view expected) override;
  Status begin_array() override;
  std::expected<bool, Error> next_element() override;
  Status end_array() override;
  Status begin_object() override;
  std::expected<std::optional<std::string>, Error> next_key() override;
  Status member_value() override;
  Status end_object() override;
  Error locate(Error error) override;

 private:
  struct Frame {
    const nlohmann::json* container;
    std::size_t next = 0;
    nlohmann::json::const_iterator member;
  };
  const nlohmann::json* current_;
  std::vector<Frame> frames_;
};

// ---------------------------------------------------------------------------------------------
// Values

// Reads one value of type T. Specialised below for texts, numbers, booleans, optionals, lists,
// sets, maps keyed by text, generic values and records.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Status read(Source& source, std::string& out);
};
template <>
struct Codec<bool> {
  static Status read(Source& source, bool& out);
};
template <>
struct Codec<float> {
  static Status read(Source& source, float& out);
};
template <>
struct Codec<double> {
  static Status read(Source& source, double& out);
};
template <>
struct Codec<std::uint16_t> {
  static Status read(Source& source, std::uint16_t& out);
};
template <>
struct Codec<std::uint32_t> {
  static Status read(Source& source, std::uint32_t& out);
};
template <>
struct Codec<std::uint64_t> {
  static Status read(Source& source, std::uint64_t& out);
};
// Any value; in objects the later of two equal keys wins.
template <>
struct Codec<nlohmann::json> {
  static Status read(Source& source, nlohmann::json& out);
};

namespace detail {

// Ends a container on every path; a failure inside it gets the position after the end.
inline Status close(Source& source, Status body, Status (Source::*end)()) {
  Status ended = (source.*end)();
  if (!body) return std::unexpected(source.locate(std::move(body.error())));
  return ended;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Element, class Add>
Status read_list(Source& source, Add add) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::array) return std::unexpected(source.invalid_type("a sequence"));
  if (auto begun = source.begin_array(); !begun) return begun;
  auto body = [&]() -> Status {
    for (;;) {
      auto more = source.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      Element element{};
      if (auto read = Codec<Element>::read(source, element); !read) return read;
      add(std::move(element));
    }
  };
  return close(source, body(), &Source::end_array);
}

// Walks the members of the object at the cursor; `add(key, source)` reads each value.
template <class Add>
Status read_members(Source& source, Add add) {
  if (auto begun = source.begin_object(); !begun) return begun;
  auto body = [&]() -> Status {
    for (;;) {
      auto key = source.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      if (auto moved = source.member_value(); !moved) return moved;
      if (auto read = add(std::move(**key), source); !read) return read;
    }
  };
  return close(source, body(), &Source::end_object);
}

}  // namespace detail

template <class T>
struct Codec<std::optional<T>> {
  static Status read(Source& source, std::optional<T>& out) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::null) {
      out.reset();
      return source.read_null();
    }
    T value{};
    if (auto read = Codec<T>::read(source, value); !read) return read;
    out = std::move(value);
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(Source& source, std::vector<T>& out) {
    return detail::read_list<T>(source, [&](T&& element) { out.push_back(std::move(element)); });
  }
};

template <class T>
struct Codec<std::set<T>> {
  static Status read(Source& source, std::set<T>& out) {
    return detail::read_list<T>(source, [&](T&& element) { out.insert(std::move(element)); });
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status read(Source& source, std::map<std::string, T>& out) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::object) return std::unexpected(source.invalid_type("a map"));
    return detail::read_members(source, [&](std::string key, Source& values) -> Status {
      T value{};
      if (auto read = Codec<T>::read(values, value); !read) return read;
      out.insert_or_assign(std::move(key), std::move(value));
      return {};
    });
  }
};

// ---------------------------------------------------------------------------------------------
// Records

struct Defaulted {};
// Marks a field that keeps its initial value when its key is missing.
inline constexpr Defaulted defaulted{};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool defaulted = false;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member, false};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Defaulted) {
  return {key, member, true};
}

template <class C, class... M>
struct Record {
  std::string_view name;
  std::tuple<Field<C, M>...> fields;
};

template <class C, class... M>
constexpr Record<C, M...> record(std::string_view name, Field<C, M>... fields) {
  return {name, {fields...}};
}

template <class T>
concept Described = requires { json_record(std::type_identity<T>{}); };

namespace detail {

template <class Fields, class F>
void for_each_field(const Fields& fields, F&& f) {
  std::apply(
      [&](const auto&... each) {
        std::size_t index = 0;
        (f(each, index++), ...);
      },
      fields);
}

// Reads the field at `index` into `out`.
template <class C, class... M>
Status read_field(Source& source, C& out, const Record<C, M...>& shape, std::size_t index) {
  Status result;
  for_each_field(shape.fields, [&](const auto& f, std::size_t i) {
    if (i != index) return;
    using Member = std::remove_reference_t<decltype(out.*(f.member))>;
    result = Codec<Member>::read(source, out.*(f.member));
  });
  return result;
}

template <class C, class... M>
Status read_record_object(Source& source, C& out, const Record<C, M...>& shape) {
  constexpr std::size_t count = sizeof...(M);
  if (auto begun = source.begin_object(); !begun) return begun;
  auto body = [&]() -> Status {
    std::array<bool, count> seen{};
    for (;;) {
      auto key = source.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t index = count;
      for_each_field(shape.fields, [&](const auto& f, std::size_t i) {
        if (index == count && f.key == **key) index = i;
      });
      if (index < count && seen[index]) {
        return std::unexpected(Error{fmt::format("duplicate field `{}`", **key), std::nullopt});
      }
      if (auto moved = source.member_value(); !moved) return moved;
      if (index == count) {
        if (auto skipped = source.skip(); !skipped) return skipped;
        continue;
      }
      seen[index] = true;
      if (auto read = read_field(source, out, shape, index); !read) return read;
    }
    std::optional<std::string_view> missing;
    for_each_field(shape.fields, [&](const auto& f, std::size_t i) {
      using Member = std::remove_reference_t<decltype(out.*(f.member))>;
      if (!missing && !seen[i] && !f.defaulted && !is_optional<Member>::value) missing = f.key;
    });
    if (missing) return std::unexpected(Error{fmt::format("missing field `{}`", *missing), std::nullopt});
    return {};
  };
  return close(source, body(), &Source::end_object);
}

template <class C, class... M>
Status read_record_array(Source& source, C& out, const Record<C, M...>& shape) {
  constexpr std::size_t count = sizeof...(M);
  if (auto begun = source.begin_array(); !begun) return begun;
  auto body = [&]() -> Status {
    Status result;
    for_each_field(shape.fields, [&](const auto& f, std::size_t i) {
      if (!result) return;
      auto more = source.next_element();
      if (!more) {
        result = std::unexpected(more.error());
      } else if (*more) {
        result = read_field(source, out, shape, i);
      } else if (!f.defaulted) {
        result = std::unexpected(Error{
            fmt::format("invalid length {}, expected struct {} with {} element{}", i, shape.name,
                        count, count == 1 ? "" : "s"),
            std::nullopt});
      }
    });
    return result;
  };
  return close(source, body(), &Source::end_array);
}

}  // namespace detail

template <Described T>
struct Codec<T> {
  static Status read(Source& source, T& out) {
    const auto shape = json_record(std::type_identity<T>{});
    auto kind = source.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::object) return detail::read_record_object(source, out, shape);
    if (*kind == Kind::array) return detail::read_record_array(source, out, shape);
    return std::unexpected(source.invalid_type(fmt::format("struct {}", shape.name)));
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads a whole document; only white space may follow the root value.
template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
  TextSource source(text);
  T out{};
  if (auto read = Codec<T>::read(source, out); !read) return std::unexpected(read.error().text());
  if (auto finished = source.finish(); !finished) return std::unexpected(finished.error().text());
  return out;
}

// Reads an already-parsed value (for example one command argument).
template <class T>
std::expected<T, std::string> from_value(const nlohmann::json& value) {
  ValueSource source(value);
  T out{};
  if (auto read = Codec<T>::read(source, out); !read) return std::unexpected(read.error().text());
  return out;
}

// A generic value from text by the same strict rules.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Writing

// The shortest decimal text that reads back to the same 32-bit float, with ".0" added when it has
// no fraction (1 -> "1.0", 1.25 -> "1.25"); very large or small values use an exponent ("1e-7").
// A value that is not finite is "null".
std::string format_f32(float value);

// A JSON string literal: quotation marks, the standard escapes, other characters as they are.
std::string quote(std::string_view text);

}  // namespace core::json
