// Finding what a test points at in a tree of controls, as a user finds it by what shows: controls
// by kind and a predicate (depth first), the texts of a list's rows, and where a list row or a tab
// stands in canvas pixels.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/widgets.h"

namespace vq {

// Whether `c` and every control that holds it show.
inline bool shown(const Widget& c) {
    for (const Widget* p = &c; p; p = p->parent())
        if (!p->visible()) return false;
    return true;
}

namespace control_search_detail {

// Visits the controls of kind T below and at `c` that satisfy `pred`, in depth-first order, until
// `take` returns false; with `only_shown` hidden controls and all they hold are passed over.
template <typename T, typename Pred, typename Take>
bool walk(Widget& c, Pred& pred, bool only_shown, Take& take) {
    if (only_shown && !c.visible()) return true;
    if (auto* t = dynamic_cast<T*>(&c); t && pred(*t) && !take(t)) return false;
    for (auto& child : c.children())
        if (!walk<T>(*child, pred, only_shown, take)) return false;
    return true;
}

template <typename T, typename Pred>
T* first(Widget& root, Pred& pred, bool only_shown) {
    if (only_shown && !shown(root)) return nullptr;
    T* found = nullptr;
    auto take = [&](T* t) {
        found = t;
        return false;
    };
    walk<T>(root, pred, only_shown, take);
    return found;
}

}  // namespace control_search_detail

// Every control of kind T that satisfies `pred`; with `only_shown`, only those that show.
template <typename T, typename Pred>
std::vector<T*> find_all(Widget& root, Pred&& pred, bool only_shown) {
    std::vector<T*> out;
    if (only_shown && !shown(root)) return out;
    auto take = [&](T* t) {
        out.push_back(t);
        return true;
    };
    control_search_detail::walk<T>(root, pred, only_shown, take);
    return out;
}

// The first control of kind T that satisfies `pred`, shown or not.
template <typename T, typename Pred>
T* find_control(Widget& root, Pred&& pred) {
    return control_search_detail::first<T>(root, pred, false);
}

// The first shown control of kind T that satisfies `pred`.
template <typename T, typename Pred>
T* find_shown(Widget& root, Pred&& pred) {
    return control_search_detail::first<T>(root, pred, true);
}

inline std::vector<std::string> row_texts(const ItemList& list) {
    std::vector<std::string> out;
    for (const auto& item : list.items()) out.push_back(item.text);
    return out;
}

// A point on row `row` of the list, scrolled to the top: left of its middle, clear of any detail.
inline Vec2 row_point(const ItemList& list, int row) {
    return list.rect().pos + Vec2(list.rect().size.x * 0.4f, list.row_px() * (float(row) + 0.5f));
}

// The middle of the tab titled `title`, where the bar lays it out.
inline std::optional<Vec2> tab_point(const TabBar& bar, const std::string& title) {
    for (int i = 0; i < int(bar.tabs().size()); ++i)
        if (bar.tabs()[size_t(i)] == title) {
            const UiRect r = bar.tab_rect(i);
            if (r.size.x <= 0.0f) return std::nullopt;
            return r.pos + r.size * 0.5f;
        }
    return std::nullopt;
}

}  // namespace vq
