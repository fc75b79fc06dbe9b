/*
 * Prints JSON straight to stdout as the calls arrive, so the caller must pair each open with its
 * close and finish last. Commas hang on one shared flag: opening a scope sets it, while writing a
 * value or closing a scope clears it.
 */
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bench/interleaved_timing.hpp"

namespace scoutgrid::bench {

// Just enough JSON for the figures: numbers, lists of numbers and nested objects, written as the
// caller goes.
class JsonWriter {
public:
    void open(const char *key = nullptr) { begin(key), std::printf("{"), first_ = true; }
    // The closed scope was itself an element of its parent, so whatever follows there needs a
    // comma; hence one flag serves every depth without a stack.
    void close() { std::printf("}"), first_ = false; }
    void open_list(const char *key = nullptr) { begin(key), std::printf("["), first_ = true; }
    void close_list() { std::printf("]"), first_ = false; }
    void number(const char *key, double v) { begin(key), std::printf("%.6g", v); }
    void text(const char *key, const std::string &v) {
        begin(key), std::printf("\"%s\"", v.c_str());
    }
    void numbers(const char *key, const std::vector<double> &v) {
        open_list(key);
        for (double x : v) {
            number(nullptr, x);
        }
        close_list();
    }
    // Median, extremes and every repetition of one series of figures.
    void series(const char *key, const std::vector<double> &v) {
        open(key);
        number("median", median(v));
        // An empty series reports 0, matching median, because end() must not be dereferenced.
        number("min", v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()));
        number("max", v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
        numbers("reps", v);
        close();
    }
    void finish() { std::printf("\n"), std::fflush(stdout); }

private:
    void begin(const char *key) {
        if (!first_) {
            std::printf(",");
        }
        first_ = false;
        // List elements and the outermost object have no key.
        if (key != nullptr) {
            std::printf("\"%s\":", key);
        }
    }
    bool first_ = true;
};

}  // namespace scoutgrid::bench
