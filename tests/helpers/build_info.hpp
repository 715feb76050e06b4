#pragma once

// What kind of build a test runs in, for the tests whose work or expectations depend on it.

// A sanitizer makes each formatted conversion many times dearer: such builds check a sample.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// glibc's printf, whose quirks and extensions some tables record.
#if defined(__GLIBC__) && !defined(HLOG_POSIX_PORTABLE)
constexpr bool glibc = true;
#else
constexpr bool glibc = false;
#endif
