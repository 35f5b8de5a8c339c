/*
 * Defines fatal invariant checks: each macro tests its condition once and, on failure, writes one
 * error line through the shared logger with the default tag, then aborts. That line names the
 * expression, then either the message or both operand values, then the file, function and line.
 * CHECK takes a printf-style message. The comparison macros print their operands with ToString, so
 * only ints show a value and everything else shows "unknown_obj".
 */
#pragma once

#include <cstdlib>

#include "StringFormat.h"
#include "stlog.h"

// Invariant checks: a failure logs one E line with the default tag and aborts at once.
#define CHECK(cond, ...)                                                                                    \
  do {                                                                                                      \
    if (!(cond)) {                                                                                          \
      Log.e(nullptr, "CHECK(%s) failed: %s.(%s:%s:%d)", #cond, StringFormat(__VA_ARGS__).c_str(), __FILE__, \
            __func__, __LINE__);                                                                            \
      abort();                                                                                              \
    }                                                                                                       \
  } while (0)

// Binding both operands to const references evaluates each argument exactly once, so side effects
// such as ++n happen once whether the check passes or fails. Temporaries live until the end of the
// do block.
#define LENSPORT_CHECK_CMP(name, a, b, op)                                                         \
  do {                                                                                             \
    const auto& check_a_ = (a);                                                                    \
    const auto& check_b_ = (b);                                                                    \
    if (!(check_a_ op check_b_)) {                                                                 \
      Log.e(nullptr, name "(%s, %s) failed<%s, %s>(%s:%s:%d)", #a, #b, ToString(check_a_).c_str(), \
            ToString(check_b_).c_str(), __FILE__, __func__, __LINE__);                             \
      abort();                                                                                     \
    }                                                                                              \
  } while (0)

// With int a = 1, b = 2, CHECK_EQ(a, b) logs "CHECK_EQ(a, b) failed<1, 2>" followed by the file,
// function and line.
#define CHECK_EQ(a, b) LENSPORT_CHECK_CMP("CHECK_EQ", a, b, ==)
#define CHECK_NE(a, b) LENSPORT_CHECK_CMP("CHECK_NE", a, b, !=)

// The operator is an argument, so any comparison works and its text appears in the log, as in
// "CHECK_OP(ms, 0, >=) failed<-1, 0>".
#define CHECK_OP(a, b, op)                                                                         \
  do {                                                                                             \
    const auto& check_a_ = (a);                                                                    \
    const auto& check_b_ = (b);                                                                    \
    if (!(check_a_ op check_b_)) {                                                                 \
      Log.e(nullptr, "CHECK_OP(%s, %s, %s) failed<%s, %s>(%s:%s:%d)", #a, #b, #op,                 \
            ToString(check_a_).c_str(), ToString(check_b_).c_str(), __FILE__, __func__, __LINE__); \
      abort();                                                                                     \
    }                                                                                              \
  } while (0)
