#ifndef OSSEL_BENCH_BENCHDATA_H
#define OSSEL_BENCH_BENCHDATA_H

// Names shared by the responder and the client, so that both agree on every item without
// talking: plain C++, since the responder links nothing but the C++ library.

#include <cstdint>
#include <cstdio>
#include <string>

namespace OsselBench {

inline const char calendarPath[] = "/calendars/anna/work/";
inline const char addressBookPath[] = "/addressbooks/anna/contacts/";
inline const char principalPath[] = "/principals/anna/";
inline const char calendarHomePath[] = "/calendars/anna/";

inline std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb53fe1a85ec9ULL;
    return x ^ (x >> 33);
}

/** A UUID-shaped name for item i, as clients such as Thunderbird choose them. */
inline std::string uid(int i)
{
    const std::uint64_t h = mix(std::uint64_t(i) + 1);
    char text[64];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-a%03x-%012llx", unsigned(h >> 32),
        unsigned(h >> 16) & 0xffff, unsigned(h >> 4) & 0xfff, unsigned(i) & 0xfff,
        static_cast<unsigned long long>(i));
    return text;
}

/** The server's etag of item i, quotes included. */
inline std::string etag(int i)
{
    char text[40];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(mix(~i)));
    return text;
}

/** Every tenth item changed on the server since the cache was filled. */
inline bool changedSinceCached(int i)
{
    return i % 10 == 5;
}

/** Every hundredth item of the cache is gone from the server. */
inline bool vanished(int i)
{
    return i % 100 == 99;
}

/** Component of calendar item i: 0 event (70 %), 1 to-do (25 %), 2 journal (5 %). */
inline int component(int i)
{
    const int r = i % 20;
    return r < 14 ? 0 : r < 19 ? 1 : 2;
}

/** Size of each payload of the multiget scenarios, in bytes as the item holds them. */
constexpr int payloadSize = 600;

/** Collections in the home set of the collections scenario. */
constexpr int collectionCount = 200;

} // namespace OsselBench

#endif
