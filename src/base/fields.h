// A fixed list of descriptions of different types, walked at compile time: the records' field
// lists (base/json/field.h) and the database mapping's column lists (db/mapping.h).
//
//   return base::Fields{field("id", &Worker::id), field("name", &Worker::name)};
//
// A plain aggregate with one base per entry. std::tuple would do the same, but every list
// would instantiate its constrained constructors and tuple_cat's machinery, and with a few
// hundred records that was most of the compile time of the files that use them.
#pragma once

#include <cstddef>
#include <utility>

namespace base {

namespace detail {

template <std::size_t I, typename F>
struct FieldSlot {
  F value;
};

template <typename Indices, typename... F>
struct FieldSlots;

template <std::size_t... I, typename... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {};

}  // namespace detail

template <typename... F>
struct Fields : detail::FieldSlots<std::index_sequence_for<F...>, F...> {
  static constexpr std::size_t size = sizeof...(F);
};

template <typename... F>
Fields(F...) -> Fields<F...>;

// Entry I of a list.
template <std::size_t I, typename F>
constexpr const F& get(const detail::FieldSlot<I, F>& slot) {
  return slot.value;
}

// fn(entry 0, entry 1, ...), as std::apply does for a tuple.
template <typename Fn, std::size_t... I, typename... F>
constexpr decltype(auto) apply_fields(Fn&& fn, const detail::FieldSlots<std::index_sequence<I...>, F...>& list) {
  return std::forward<Fn>(fn)(static_cast<const detail::FieldSlot<I, F>&>(list).value...);
}

// The entries of `a` followed by those of `b`: a record's list after the one of the record it
// extends.
template <std::size_t... I, typename... F, std::size_t... J, typename... G>
constexpr Fields<F..., G...> join(const detail::FieldSlots<std::index_sequence<I...>, F...>& a,
                                  const detail::FieldSlots<std::index_sequence<J...>, G...>& b) {
  return Fields<F..., G...>{static_cast<const detail::FieldSlot<I, F>&>(a).value...,
                            static_cast<const detail::FieldSlot<J, G>&>(b).value...};
}

}  // namespace base
