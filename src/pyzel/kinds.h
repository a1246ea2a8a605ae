// Kinds of the values that cross the exported boundary. Each gives the C type used there;
// the Python layer attaches its parse unit and conversions to the same kinds.
#pragma once

namespace vezor::pyzel {

struct Void { using C = void; };
struct Handle { using C = long long; };       // handles, 64-bit numbers
struct Count { using C = long long; };        // lengths and NumHandles (a C int in Python)
struct Index { using C = long long; };        // idx, st, ed (a C int in Python)
struct Text { using C = char*; };             // NUL-terminated UTF-8
struct Flag { using C = char; };              // goRun: 0 false, anything else true
template <class E> struct In { using C = typename E::C; };   // a sequence element passed in
template <class E> struct Out { using C = typename E::C; };  // a sequence element handed out

}  // namespace vezor::pyzel
