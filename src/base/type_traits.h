// What kind of standard container or wrapper a type is, asked by the text, JSON and MessagePack
// encoders when they pick how to write or read a value.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace base {

template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};

template <typename T> struct is_smart_ptr : std::false_type {};
template <typename T> struct is_smart_ptr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D> struct is_smart_ptr<std::unique_ptr<T, D>> : std::true_type {};

template <typename T> struct is_vector : std::false_type {};
template <typename T, typename A> struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T> struct is_std_array : std::false_type {};
template <typename T, std::size_t N> struct is_std_array<std::array<T, N>> : std::true_type {};

// Ordered and hashed maps alike.
template <typename T> struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A> struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T> struct is_duration : std::false_type {};
template <typename R, typename P> struct is_duration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace base
