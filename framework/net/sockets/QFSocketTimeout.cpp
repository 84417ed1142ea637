/*
 * Measures limits on the steady clock: start 100, limit 5 and now 101.2 leave 3.8, truncated to 3.
 */
#include "framework/net/sockets/QFSocketTimeout.h"

#include <chrono>
#include <cmath>

double QFSocketTimeout::nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int QFSocketTimeout::secondsLeft(double start, int timeout) {
    return static_cast<int>(std::trunc(start + timeout - nowSeconds()));
}
