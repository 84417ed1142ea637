/** @brief What `ip` shows of a host's routes and rules, for comparing a host before and after. */
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>

/// The routes of every table in both families, with every attribute `ip -d` shows, and the
/// routing rules of both families, as `ip` prints them, each under its command. A route's time
/// left to expire, which counts down while a test looks, reads "expires". Of `namespaceName`
/// when one is given, otherwise of the calling thread's network namespace.
QString hostRoutingState(const QString& namespaceName = QString());

/// Waits until each of `links` (in the calling thread's network namespace) has its IPv6
/// link-local address past duplicate address detection, with that address's route in the local
/// table. The kernel adds both on its own a moment after a link with a carrier comes up, on a busy
/// machine up to seconds later: a test that takes a host's state before then would count them as
/// a change. False when `limit` passed first.
bool waitForLinkLocalAddresses(const QStringList& links,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));
