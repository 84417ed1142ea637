/** @brief The warnings the code under test logs while a piece of work runs. */
#pragma once

#include <QStringList>

#include <functional>

/// Runs `work` with the log's sink taken over, and returns each line logged at warning level or
/// above as "subsystem: text", in order; the sink is the default one again afterwards. Lines
/// logged on other threads meanwhile count too.
QStringList warningsDuring(const std::function<void()>& work);
