/*
 * Reads and writes a text format of bracketed sections with key=value entries, whose values are
 * typed. Reading goes from parse() or salvage() to _read(), which finds headers and keys, hands
 * what follows the '=' to a Parser and stores the result through set(). Writing goes from
 * to_text() to serialize(), which spells a value so that the Parser reads the same type back.
 * Lookups use index maps that hold positions in the stored sections and entries, so code that adds
 * or removes sections must keep both in step.
 */
#include "platform/core/typed_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/core/text.h"

namespace vq {

// Adds the quotes and escapes that parse_string() undoes. Line breaks are escaped, so a written
// text stays on one line, which the salvaging reader depends on.
std::string config_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// The result has a decimal point because the reader takes plain digits as an integer: 3 is written
// 3.0, and 1e+20 becomes 1.0e+20.
std::string config_real(double v) {
    if (!std::isfinite(v)) return "0.0";  // the format has no spelling for these
    char buf[64];
#ifdef __EMSCRIPTEN__
    // No floating-point to_chars in the browser build's C++ library: the shortest %g that reads
    // back as the same value is what to_chars would write.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    std::string s(buf);
#else
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
#endif
    if (s.find('.') == std::string::npos) {
        size_t e = s.find('e');
        if (e == std::string::npos)
            s += ".0";
        else
            s.insert(e, ".0");
    }
    return s;
}

// A name goes out bare only when it is not empty, has no outer white space and holds none of the
// characters tested below; otherwise it gets the quoted form, which section_name() decodes again.
std::string config_section_spelling(std::string_view name) {
    bool plain = !name.empty() && !std::isspace(static_cast<unsigned char>(name.front())) &&
                 !std::isspace(static_cast<unsigned char>(name.back()));
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '[' || c == ']' || c == '"' || c == '\\' || c == '=') plain = false;
    }
    return plain ? std::string(name) : config_quote(name);
}

// Reals are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Both bounds are inclusive; a value
// outside them yields nullopt and is not clamped.
std::optional<int64_t> ConfigValue::to_int(int64_t lo, int64_t hi) const {
    int64_t v;
    if (is_int()) {
        v = as_int();
    } else if (is_real()) {
        double d = std::trunc(std::get<double>(_v));
        // 2^63 is exact as a double, so this keeps the cast defined; NaN fails both tests.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
        v = static_cast<int64_t>(d);
    } else {
        return std::nullopt;
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

// The visitor picks the spelling by the stored type, and lists and maps recurse through
// serialize(). A non-empty map spans several lines, so a reader cannot treat one line as one
// entry.
std::string ConfigValue::serialize() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(const std::string& s) const { return config_quote(s); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return config_real(v); }
        std::string operator()(const List& l) const {
            std::string out = "[";
            for (size_t i = 0; i < l.size(); ++i) {
                if (i) out += ", ";
                out += l[i].serialize();
            }
            return out + "]";
        }
        std::string operator()(const Map& m) const {
            if (m.empty()) return "{}";
            std::string out = "{\n";
            size_t i = 0;
            for (auto& [k, v] : m) {
                out += config_quote(k) + ": " + v.serialize();
                out += ++i < m.size() ? ",\n" : "\n";
            }
            return out + "}";
        }
        std::string operator()(const ConfigTransform& t) const {
            std::string out = "Transform(";
            for (size_t i = 0; i < 12; ++i) {
                if (i) out += ", ";
                out += config_real(t.m[i]);
            }
            return out + ")";
        }
    };
    return std::visit(Visitor{}, _v);
}

// Text comes back without quotes or escapes, so unlike serialize() the result does not tell the
// text 5 from the number 5.
std::string ConfigValue::to_text() const {
    return is_string() ? as_string() : serialize();
}

namespace {

// A recursive-descent reader with a cursor i into s. After a success the cursor is just past what
// was read; after a failure, error holds the reason. s is a view, so the text must outlive the
// parser.
struct Parser {
    std::string_view s;
    size_t i = 0;
    std::string error;
    // When set, a line break inside quotes is a fault, so one missing quote cannot swallow the
    // lines after it.
    bool single_line_text = false;
    // Lines counted so far: a damaged file has a fault on every line, and counting each from the
    // start of the text made reading it quadratic.
    size_t counted_to = 0;
    size_t counted_lines = 1;

    size_t line_at(size_t pos) {
        pos = std::min(pos, s.size());
        for (; counted_to < pos; ++counted_to) counted_lines += s[counted_to] == '\n';
        for (; counted_to > pos; --counted_to) counted_lines -= s[counted_to - 1] == '\n';
        return counted_lines;
    }
    // Keeps the first error until the caller clears it. The result is always false, so a parse
    // function can return it directly.
    bool fail(const std::string& what) {
        if (error.empty()) error = strf("line %zu: %s", line_at(i), what.c_str());
        return false;
    }
    bool eof() const { return i >= s.size(); }
    void skip_inline_space() {
        while (!eof() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    }
    void skip_space() {
        while (!eof() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    }
    bool starts(std::string_view w) const { return s.substr(i, w.size()) == w; }

    // Expects the cursor on the opening quote and appends to out without clearing it.
    bool parse_string(std::string& out) {
        ++i;  // opening quote
        while (!eof()) {
            char c = s[i++];
            if (c == '"') return true;
            if (c == '\n' && single_line_text) {
                // Stepping back onto the line break makes fail() report this line, not the next
                // one.
                --i;
                break;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (eof()) break;
            char e = s[i++];
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case 'u': {
                    if (i + 4 > s.size()) return fail("short \\u escape");
                    unsigned cp = 0;
                    auto r = std::from_chars(s.data() + i, s.data() + i + 4, cp, 16);
                    if (r.ptr != s.data() + i + 4) return fail("bad \\u escape");
                    i += 4;
                    if (cp < 0x80) {
                        out.push_back(static_cast<char>(cp));
                    } else if (cp < 0x800) {
                        out.push_back(static_cast<char>(0xC0 | cp >> 6));
                        out.push_back(static_cast<char>(0x80 | (cp & 63)));
                    } else {
                        out.push_back(static_cast<char>(0xE0 | cp >> 12));
                        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 63)));
                        out.push_back(static_cast<char>(0x80 | (cp & 63)));
                    }
                    break;
                }
                default:
                    // An unlisted escape yields the character itself, so \/ gives /.
                    out.push_back(e);
            }
        }
        return fail("unterminated text");
    }

    // Collects the characters that a number can have, then lets parse_int() or parse_double()
    // judge the whole run. A point or exponent makes it real: 1.0 is real, 1 an integer.
    bool parse_number(ConfigValue& out) {
        size_t b = i;
        if (!eof() && (s[i] == '-' || s[i] == '+')) ++i;
        bool real = false;
        while (!eof()) {
            char c = s[i];
            // Inside the run a sign counts only right after e or E: 1e-5 is one number, while 1-5
            // stops after the 1.
            if (c >= '0' && c <= '9') {
                ++i;
            } else if (c == '.' || c == 'e' || c == 'E' ||
                       ((c == '-' || c == '+') && (s[i - 1] == 'e' || s[i - 1] == 'E'))) {
                real = true;
                ++i;
            } else {
                break;
            }
        }
        std::string_view num = s.substr(b, i - b);
        if (real) {
            double d;
            if (!parse_double(num, d)) return fail("bad real");
            out = ConfigValue(d);
        } else {
            int64_t v;
            double d;
            // An integer too large for 64 bits is read as a real, for example 9223372036854775808,
            // one above the maximum. A lone sign has no digits and is an error.
            if (parse_int(num, v))
                out = ConfigValue(v);
            else if (num.find_first_of("0123456789") != std::string_view::npos && parse_double(num, d))
                out = ConfigValue(d);  // digits beyond 64 bits
            else
                return fail("bad integer");
        }
        return true;
    }

    // Chooses the kind of value by its first characters and recurses for lists and maps. The
    // outermost value has depth 0 and one at depth 33 is refused, which bounds the recursion.
    bool parse_value(ConfigValue& out, int depth) {
        if (depth > 32) return fail("nested too deep");
        skip_space();
        if (eof()) return fail("missing value");
        char c = s[i];
        if (c == '"') {
            std::string str;
            if (!parse_string(str)) return false;
            out = ConfigValue(std::move(str));
            return true;
        }
        // Words match by prefix: for truex the cursor stops before the x, and the caller's check
        // of what follows rejects it.
        if (starts("true")) {
            i += 4;
            out = ConfigValue(true);
            return true;
        }
        if (starts("false")) {
            i += 5;
            out = ConfigValue(false);
            return true;
        }
        if (starts("null")) {
            i += 4;
            out = ConfigValue();
            return true;
        }
        if (c == '[') {
            ++i;
            ConfigValue::List list;
            for (;;) {
                skip_space();
                if (eof()) return fail("unterminated list");
                // Testing for the end before each item accepts both [] and a trailing comma, as in
                // [1,].
                if (s[i] == ']') {
                    ++i;
                    break;
                }
                ConfigValue v;
                if (!parse_value(v, depth + 1)) return false;
                list.push_back(std::move(v));
                skip_space();
                if (!eof() && s[i] == ',')
                    ++i;
                else if (eof() || s[i] != ']')
                    return fail("expected , or ] in list");
            }
            out = ConfigValue(std::move(list));
            return true;
        }
        if (c == '{') {
            ++i;
            ConfigValue::Map map;
            for (;;) {
                skip_space();
                if (eof()) return fail("unterminated map");
                if (s[i] == '}') {
                    ++i;
                    break;
                }
                if (s[i] != '"') return fail("map key must be text");
                std::string key;
                if (!parse_string(key)) return false;
                skip_space();
                if (eof() || s[i] != ':') return fail("expected : in map");
                ++i;
                ConfigValue v;
                if (!parse_value(v, depth + 1)) return false;
                // When a key is repeated, the last value wins.
                map[key] = std::move(v);
                skip_space();
                if (!eof() && s[i] == ',')
                    ++i;
                else if (eof() || s[i] != '}')
                    return fail("expected , or } in map");
            }
            out = ConfigValue(std::move(map));
            return true;
        }
        if (starts("Transform(")) {
            i += 10;
            ConfigTransform t;
            // A comma must follow each of the first eleven numbers, and the closing parenthesis
            // the twelfth.
            for (size_t k = 0; k < 12; ++k) {
                skip_space();
                ConfigValue n;
                if (!parse_number(n)) return false;
                t.m[k] = n.as_number();
                skip_space();
                char want = k == 11 ? ')' : ',';
                if (eof() || s[i] != want) return fail("bad transform");
                ++i;
            }
            out = ConfigValue(t);
            return true;
        }
        if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail("unknown value");
    }
};

}  // namespace

namespace {

// The name between a header's brackets: quoted text when it is one whole quoted text, else as it is
// (every name the plain spelling allows, and older files).
std::string section_name(std::string_view inner) {
    if (inner.size() >= 2 && inner.front() == '"') {
        Parser q{inner};
        std::string name;
        // Text after the closing quote, as in "a"b, leaves q.i short of the end; the name is then
        // taken literally, quotes included.
        if (q.parse_string(name) && q.i == inner.size()) return name;
    }
    return std::string(inner);
}

}  // namespace

// Faults are recorded in p.error and followed by continue, so the top of the loop alone decides
// between stopping and going on. nullopt is returned only in strict mode, after a problem has been
// added.
std::optional<ConfigFile> ConfigFile::_read(std::string_view text, bool salvaging,
                                            std::vector<std::string>& problems) {
    ConfigFile file;
    Parser p{text};
    p.single_line_text = salvaging;
    std::string section;
    bool have_section = false;
    size_t line_start = 0;
    while (true) {
        // Strict reading stops at the first fault; salvaging notes it and goes on at the next line.
        if (!p.error.empty()) {
            problems.push_back(p.error);
            if (!salvaging) return std::nullopt;
            // fail() keeps an error that is already there, so it must be emptied before the next
            // line is read.
            p.error.clear();
            // Resumes after the line where the faulty entry began, not where the cursor stopped: a
            // broken map may have run on into later lines, which are now read again as entries of
            // their own.
            size_t nl = text.find('\n', line_start);
            p.i = nl == std::string_view::npos ? text.size() : nl + 1;
        }
        // Any leading white space, as a key's own trimming takes it: a line that reads as a key
        // starting with '[' would be written back as a header.
        while (!p.eof() && std::isspace(static_cast<unsigned char>(text[p.i]))) ++p.i;
        if (p.eof()) break;
        line_start = p.i;
        char c = text[p.i];
        if (c == ';' || c == '#') {
            while (!p.eof() && text[p.i] != '\n') ++p.i;
            continue;
        }
        if (c == '[') {
            size_t end = text.find('\n', p.i);
            std::string_view line =
                trim_view(text.substr(p.i, end == std::string_view::npos ? end : end - p.i));
            if (line.size() < 2 || line.back() != ']') {
                // What follows must not land in the section before this one.
                have_section = false;
                p.fail("bad section header");
                continue;
            }
            section = section_name(line.substr(1, line.size() - 2));
            have_section = true;
            // Registers the section even if no entry follows, so an empty one is written back too.
            // A repeated header continues the section already there.
            file._section(section);
            p.i = end == std::string_view::npos ? text.size() : end;
            continue;
        }
        // The '=' is looked for on this line only: a search on to the end of the text for every
        // line without one is quadratic.
        size_t nl = text.find('\n', p.i);
        // The view starts at 0, so eq is a position in the whole text.
        size_t eq = text.substr(0, nl).find('=', p.i);
        if (eq == std::string_view::npos) {
            p.fail("expected key=value");
            continue;
        }
        std::string key = trim(text.substr(p.i, eq - p.i));
        if (key.empty()) {
            p.fail("empty key");
            continue;
        }
        // The inner lines of a broken multi-line map start with a quoted key; none is an entry.
        if (salvaging && key.front() == '"') {
            p.fail("expected key=value");
            continue;
        }
        if (!have_section) {
            p.fail("entry before any section");
            continue;
        }
        p.i = eq + 1;
        ConfigValue v;
        if (!p.parse_value(v, 0)) continue;
        // Line breaks are not skipped, because one must end the entry; even a comment behind the
        // value is a fault.
        p.skip_inline_space();
        if (!p.eof() && text[p.i] != '\n') {
            p.fail("text after value");
            continue;
        }
        file.set(section, key, std::move(v));
    }
    return file;
}

std::optional<ConfigFile> ConfigFile::parse(std::string_view text, std::string* error) {
    std::vector<std::string> problems;
    auto file = _read(text, false, problems);
    // Strict reading returns nullopt only after adding a problem, so front() exists. On success
    // error is left untouched.
    if (!file && error) *error = problems.front();
    return file;
}

// The dereference is valid because a salvaging read has no path to nullopt. Problems are appended
// to the caller's vector, which is not cleared first.
ConfigFile ConfigFile::salvage(std::string_view text, std::vector<std::string>* problems) {
    std::vector<std::string> own;
    return *_read(text, true, problems ? *problems : own);
}

// Sections and entries go out in stored order, that of their first insertion, with a blank line
// between sections.
std::string ConfigFile::to_text() const {
    std::string out;
    for (auto& sec : _sections) {
        if (!out.empty()) out += "\n";
        out += "[" + config_section_spelling(sec.name) + "]\n\n";
        for (auto& [k, v] : sec.entries) out += k + "=" + v.serialize() + "\n";
    }
    return out;
}

// Finds or adds a section and returns its position. That position is used for both _sections and
// _key_index, so the two must grow together.
size_t ConfigFile::_section(std::string_view name) {
    auto [it, made] = _section_index.try_emplace(std::string(name), _sections.size());
    if (made) {
        _sections.push_back(Section{std::string(name), {}});
        _key_index.emplace_back();
    }
    return it->second;
}

// Returns a pointer into the stored entries, or nullptr if the section or key is missing. A later
// set() or erase_section() can overwrite or move the value, so do not hold the pointer across
// them.
const ConfigValue* ConfigFile::get(std::string_view section, std::string_view key) const {
    auto s = _section_index.find(section);
    if (s == _section_index.end()) return nullptr;
    const auto& keys = _key_index[s->second];
    auto k = keys.find(key);
    return k == keys.end() ? nullptr : &_sections[s->second].entries[k->second].second;
}

// Creates a missing section. An existing key keeps its place and only its value is replaced; a new
// key goes to the end, at the index that was the size before.
void ConfigFile::set(std::string_view section, std::string_view key, ConfigValue value) {
    size_t s = _section(section);
    auto& entries = _sections[s].entries;
    auto [k, made] = _key_index[s].try_emplace(std::string(key), entries.size());
    if (made)
        entries.emplace_back(std::string(key), std::move(value));
    else
        entries[k->second].second = std::move(value);
}

bool ConfigFile::has_section(std::string_view section) const {
    return _section_index.find(section) != _section_index.end();
}

void ConfigFile::erase_section(std::string_view section) {
    auto it = _section_index.find(section);
    if (it == _section_index.end()) return;
    size_t gone = it->second;
    _sections.erase(_sections.begin() + std::ptrdiff_t(gone));
    _key_index.erase(_key_index.begin() + std::ptrdiff_t(gone));
    _section_index.erase(it);
    // Later sections have moved down by one: after removing position 1 of three, index 2 must
    // become 1. The positions inside _key_index count within a section and stay as they are.
    for (auto& [name, index] : _section_index)
        if (index > gone) --index;
}

}  // namespace vq
