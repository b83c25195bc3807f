// The typed INI-like text format of the settings and peer-preference files: sections in square
// brackets, one key=value entry a line, and values whose spelling carries their type:
//   text "with \"escapes\"", true/false, integers 42 or -7, reals always with a point 5.0,
//   lists [1, "a"], maps {"key": value, ...} (may span lines), and rigid transforms
//   Transform(xx, xy, xz, yx, yy, yz, zx, zy, zz, ox, oy, oz) (the rotation row by row, then origin).
// Section names are written as they are unless they hold a character the header line cannot
// carry (brackets, quotes, '=', backslashes, control bytes, edge blanks, or nothing at all); those
// are written as quoted text, ["like \"this\""], so any name round-trips.
// Sections and keys keep their order. Pure data, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vq {

struct ConfigTransform {
    std::array<double, 12> m{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    bool operator==(const ConfigTransform&) const = default;
};

class ConfigValue {
public:
    using List = std::vector<ConfigValue>;
    using Map = std::map<std::string, ConfigValue>;

    ConfigValue() = default;
    ConfigValue(const char* s) : _v(std::string(s)) {}
    ConfigValue(std::string s) : _v(std::move(s)) {}
    ConfigValue(bool b) : _v(b) {}
    ConfigValue(int v) : _v(static_cast<int64_t>(v)) {}
    ConfigValue(int64_t v) : _v(v) {}
    ConfigValue(double v) : _v(v) {}
    ConfigValue(List l) : _v(std::move(l)) {}
    ConfigValue(Map m) : _v(std::move(m)) {}
    ConfigValue(ConfigTransform t) : _v(t) {}

    bool is_nil() const { return _v.index() == 0; }
    bool is_string() const { return std::holds_alternative<std::string>(_v); }
    bool is_bool() const { return std::holds_alternative<bool>(_v); }
    bool is_int() const { return std::holds_alternative<int64_t>(_v); }
    bool is_real() const { return std::holds_alternative<double>(_v); }
    bool is_number() const { return is_int() || is_real(); }
    bool is_list() const { return std::holds_alternative<List>(_v); }
    bool is_map() const { return std::holds_alternative<Map>(_v); }
    bool is_transform() const { return std::holds_alternative<ConfigTransform>(_v); }

    const std::string& as_string() const { return std::get<std::string>(_v); }
    bool as_bool() const { return std::get<bool>(_v); }
    int64_t as_int() const { return std::get<int64_t>(_v); }
    double as_number() const { return is_int() ? static_cast<double>(as_int()) : std::get<double>(_v); }
    // The number as an integer within [lo, hi], a real cut toward zero; nullopt for anything
    // else, so that no stored value reaches an out-of-range conversion.
    std::optional<int64_t> to_int(int64_t lo = INT64_MIN, int64_t hi = INT64_MAX) const;
    const List& as_list() const { return std::get<List>(_v); }
    const Map& as_map() const { return std::get<Map>(_v); }
    const ConfigTransform& as_transform() const { return std::get<ConfigTransform>(_v); }

    // The value as text: a string as it is, anything else in its file spelling.
    std::string to_text() const;
    // The file spelling of the value.
    std::string serialize() const;

    bool operator==(const ConfigValue&) const = default;

private:
    std::variant<std::monostate, std::string, bool, int64_t, double, List, Map, ConfigTransform> _v;
};

class ConfigFile {
public:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, ConfigValue>> entries;
    };

    // nullopt (with a reason in *error) when the text is not in the format.
    // An integer too large for 64 bits reads as a real (which no integer reader accepts).
    static std::optional<ConfigFile> parse(std::string_view text, std::string* error = nullptr);
    // Reads what it can of text that does not parse whole, entry by entry: a bad entry is
    // skipped up to the next line (its reason goes to *problems), and entries under a bad section
    // header are dropped rather than filed under the section before it. Texts may not run over
    // a line here, so one open quote cannot swallow the entries after it.
    static ConfigFile salvage(std::string_view text, std::vector<std::string>* problems = nullptr);
    std::string to_text() const;

    const ConfigValue* get(std::string_view section, std::string_view key) const;
    // Replaces the value in place or appends the key (and the section) at the end.
    void set(std::string_view section, std::string_view key, ConfigValue value);
    bool has_section(std::string_view section) const;
    void erase_section(std::string_view section);
    const std::vector<Section>& sections() const { return _sections; }

private:
    // Strict: nullopt at the first fault. Salvaging: always a file, every fault in `problems`.
    static std::optional<ConfigFile> _read(std::string_view text, bool salvaging,
                                           std::vector<std::string>& problems);
    // The index of the named section, appended when it is new.
    size_t _section(std::string_view name);

    // Lookups by name, so that a file of many sections or keys reads in linear time.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using NameIndex = std::unordered_map<std::string, size_t, NameHash, std::equal_to<>>;

    std::vector<Section> _sections;
    NameIndex _section_index;           // section name → index in _sections
    std::vector<NameIndex> _key_index;  // per section: key → index in its entries
};

// The spelling helpers, exposed for the round-trip tests.
std::string config_quote(std::string_view text);
std::string config_real(double v);
// A section name as its header line spells it between the brackets.
std::string config_section_spelling(std::string_view name);

}  // namespace vq
