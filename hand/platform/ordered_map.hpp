#pragma once
// Insertion-ordered map: iteration follows first insertion, as Python dicts do.
// Backed by a vector: the maps of this kit are small, so look-up is linear.
// Not thread-safe: guard it like a std::map.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace hand::platform {

template <class K, class V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> init) {
        for (const auto& kv : init) insert_or_assign(kv.first, kv.second);
    }

    /// Value for `key`, default-constructed and appended when missing.
    V& operator[](const K& key) {
        if (auto it = find(key); it != end()) return it->second;
        items_.emplace_back(key, V{});
        return items_.back().second;
    }
    /// Value for `key`; throws std::out_of_range when missing.
    V& at(const K& key) {
        if (auto it = find(key); it != end()) return it->second;
        throw std::out_of_range("key not found");
    }
    const V& at(const K& key) const {
        if (auto it = find(key); it != end()) return it->second;
        throw std::out_of_range("key not found");
    }
    /// Sets `key`, keeping its position when it exists. Returns true when inserted.
    bool insert_or_assign(const K& key, V value) {
        if (auto it = find(key); it != end()) {
            it->second = std::move(value);
            return false;
        }
        items_.emplace_back(key, std::move(value));
        return true;
    }
    iterator find(const K& key) {
        return std::find_if(items_.begin(), items_.end(), [&](const value_type& kv) { return kv.first == key; });
    }
    const_iterator find(const K& key) const {
        return std::find_if(items_.begin(), items_.end(), [&](const value_type& kv) { return kv.first == key; });
    }
    bool contains(const K& key) const { return find(key) != end(); }
    /// Removes `key`; returns the number removed (0 or 1). Order of the rest is kept.
    std::size_t erase(const K& key) {
        auto it = find(key);
        if (it == end()) return 0;
        items_.erase(it);
        return 1;
    }
    void clear() { items_.clear(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

private:
    std::vector<value_type> items_;
};

}  // namespace hand::platform
