#pragma once
// The record kit's object builder, for writers of large records.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"

namespace brenx {

// Writers of records build their objects member by member in the declared order. Every key is
// new, so a member is appended without the look-up that OJson's operator[] does, into room taken
// for all members at once: large records (a project of a thousand pieces) are written several
// times faster so.
inline OJson record_object(std::size_t members) {
  OJson o = OJson::object();
  o.get_ref<OJson::object_t&>().reserve(members);
  return o;
}
template <class V>
void add_member(OJson& record, std::string_view key, V&& value) {
  record.get_ref<OJson::object_t&>().emplace_back(std::string(key), std::forward<V>(value));
}

}  // namespace brenx
