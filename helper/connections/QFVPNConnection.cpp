/*
 * Runs one VPN session per object, on a thread of its own or on the caller's, and passes its
 * state, log lines and requests to a weakly held delegate. A subclass's session body calls
 * setState and the relays. When it needs input it raises a flag with beginWaitForEvent, sends the
 * request and blocks in waitForEvent until an answer, a disconnect or the time limit. The control
 * lock and the wait lock are both released before the delegate is called, so a report may call
 * back into the queries.
 */
#include "helper/connections/QFVPNConnection.h"

#include "framework/core/QFLog.h"
#include "framework/core/threads/QFThreadEnd.h"

#include <QDateTime>
#include <QUuid>

#include <exception>

namespace {

const QString kSubsystem = QStringLiteral("vpn-connection");

} // namespace

// The identifier is made once and never changes: 36 upper-case characters with hyphens and no
// braces. An object built this way has no configuration, so vpnConfiguration() returns null.
QFVPNConnection::QFVPNConnection()
    : m_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
      m_networkInterface(std::make_unique<QFNetworkInterface>()) {}

QFVPNConnection::QFVPNConnection(std::unique_ptr<QFVPNConfiguration> configuration)
    : QFVPNConnection() {
    m_vpnConfiguration = std::move(configuration);
}

QFVPNConnection::~QFVPNConnection() {
    std::thread thread;
    {
        std::scoped_lock lock(m_controlLock);
        thread = std::move(m_thread);
    }
    // The session thread holds a reference while it runs, so the last one can only go away on
    // that thread, after the session has ended.
    joinOrDetach(thread);
}

// Authentication (4) is added by this class's own enumeration, so it is named here before the
// shared table is asked.
QString QFVPNConnection::stateString(qint64 state) {
    return state == Authentication ? QStringLiteral("Authentication")
                                   : QFConnectionState::name(state);
}

QString QFVPNConnection::dnsModeString(qint64 mode) {
    return QFDNSMode::name(mode);
}

// Reads the state before the start time, the reverse of the order in which setState stores them.
// With a start of 1000 and a clock at 1042 the result is 42.
qint64 QFVPNConnection::getTimeConnected() const {
    if (getState() != Connected) {
        return 0;
    }
    return QDateTime::currentSecsSinceEpoch() - m_connectedSince.load();
}

void QFVPNConnection::connect() {
    std::scoped_lock lock(m_controlLock);
    // m_started is never cleared, so an object runs at most one session, even after it is back in
    // state 2. The flag also refuses a second call made before the session has reported its first
    // state.
    if (getState() != Disconnected || m_started) {
        return;
    }
    m_started = true;
    // The copy held by the lambda keeps the object alive for the whole session. This needs an
    // object already owned by a shared_ptr; otherwise shared_from_this throws.
    std::shared_ptr<QFVPNConnection> self = shared_from_this();
    m_thread = std::thread([self] {
        // An exception that left the thread function would terminate the whole process. Both
        // handlers report state 2 instead, so the owner still hears that the session is over.
        try {
            self->connectionProcessing();
        } catch (const std::exception& error) {
            QFLog::error(kSubsystem, QStringLiteral("Connection session ended by an exception: %1")
                                         .arg(QString::fromUtf8(error.what())));
            self->setState(Disconnected);
        } catch (...) {
            QFLog::error(kSubsystem, QStringLiteral("Connection session ended by an exception"));
            self->setState(Disconnected);
        }
    });
}

void QFVPNConnection::connectOnCurrentThread() {
    {
        // The lock covers only the claim on m_started. Held during the session, it would deadlock
        // at the first report, because delegate() takes the same lock. Unlike in connect, an
        // exception from the session reaches the caller.
        std::scoped_lock lock(m_controlLock);
        if (getState() != Disconnected || m_started) {
            return;
        }
        m_started = true;
    }
    connectionProcessing();
}

void QFVPNConnection::waitForSessionThread() {
    std::thread::id id;
    {
        std::scoped_lock lock(m_controlLock);
        // A thread cannot join itself, so a call from the session returns here. So does one after
        // connectOnCurrentThread, which leaves m_thread empty.
        if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) {
            return;
        }
        id = m_thread.get_id();
    }
    // Joining under the lock would block the session's own reports; take the thread out.
    std::thread thread;
    {
        std::scoped_lock lock(m_controlLock);
        // The lock was released in between, so the handle is checked again before it is moved.
        if (m_thread.joinable() && m_thread.get_id() == id) {
            thread = std::move(m_thread);
        }
    }
    if (thread.joinable()) {
        thread.join();
    }
}

void QFVPNConnection::disconnect() {
    {
        // The state changes under the wait lock together with the mark of the pending report: a
        // session that sees state 3 also sees that its report is still to come. The request itself
        // is kept even when nothing is reported, so a session that has not yet reported its first
        // state ends at its first wait.
        std::scoped_lock lock(m_waitLock);
        m_disconnectRequested = true;
        m_waitForEvent.notify_all();
        qint64 state = getState();
        // setState can change the state without holding this lock, hence the compare-and-exchange.
        // A failed exchange reloads `state`, and the check runs again, so a session that has just
        // reached state 2 is not put back to 3.
        do {
            if (state == Disconnected || state == Disconnecting) {
                return;
            }
        } while (!m_state.compare_exchange_weak(state, Disconnecting));
        m_disconnectReporter = std::this_thread::get_id();
    }
    // Set before the report, so a delegate that asks during state 3 already gets true. A call that
    // returned above leaves it as it was.
    m_manuallyDisconnected = true;
    stateChanged(Disconnecting);
    std::scoped_lock lock(m_waitLock);
    m_disconnectReporter.reset();
    m_waitForEvent.notify_all();
}

void QFVPNConnection::sendUsername(const QString&, const QString&, const QString&) {}
void QFVPNConnection::sendPassword(const QString&, const QString&) {}
void QFVPNConnection::sendString(const QString&, const QString&) {}

std::shared_ptr<QFVPNConnectionDelegate> QFVPNConnection::delegate() const {
    std::scoped_lock lock(m_controlLock);
    // The caller gets a shared reference, which keeps the delegate alive during the report, or
    // null once its owner has dropped it.
    return m_delegate.lock();
}

void QFVPNConnection::setDelegate(const std::shared_ptr<QFVPNConnectionDelegate>& delegate) {
    std::scoped_lock lock(m_controlLock);
    m_delegate = delegate;
}

QVariant QFVPNConnection::reference() const {
    std::scoped_lock lock(m_controlLock);
    return m_reference;
}

void QFVPNConnection::setReference(const QVariant& reference) {
    std::scoped_lock lock(m_controlLock);
    m_reference = reference;
}

QStringList QFVPNConnection::logLines() const {
    return m_log.lines();
}

QList<QFIPAddress> QFVPNConnection::dnsServers() const {
    std::scoped_lock lock(m_serversLock);
    return m_dnsServers;
}

QList<QFIPAddress> QFVPNConnection::winsServers() const {
    std::scoped_lock lock(m_serversLock);
    return m_winsServers;
}

// Both lists change under one lock, but readers fetch them one at a time, so a pair of calls may
// straddle an update.
void QFVPNConnection::setDNSAndWINSServers(const QList<QFIPAddress>& dnsServers,
                                           const QList<QFIPAddress>& winsServers) {
    std::scoped_lock lock(m_serversLock);
    m_dnsServers = dnsServers;
    m_winsServers = winsServers;
}

void QFVPNConnection::setVPNProtocol(const QString& word, const QString& displayName) {
    m_vpnProtocol = word;
    m_vpnProtocolDisplayName = displayName;
}

void QFVPNConnection::setState(qint64 state) {
    if (state == Disconnected) {
        // Under load the session may end before `disconnect` has reported state 3 on its own
        // thread; reporting 2 first let the client hear "disconnecting" last, or never.
        std::unique_lock lock(m_waitLock);
        m_waitForEvent.wait(lock, [this] {
            // The second test lets a delegate that ends the session from within the state 3 report
            // pass; waiting there for its own report would never end.
            return !m_disconnectReporter || *m_disconnectReporter == std::this_thread::get_id();
        });
    }
    // The connected period starts when the state becomes connected; a repeated report of state 0
    // keeps its start. Stored first, so that whoever sees state 0 sees its start too.
    if (state == Connected && m_state.load() != Connected) {
        m_connectedSince = QDateTime::currentSecsSinceEpoch();
    }
    m_state = state;
    stateChanged(state);
}

void QFVPNConnection::stateChanged(qint64 state) {
    if (const auto target = delegate()) {
        target->stateChanged(state, *this);
    }
}

void QFVPNConnection::logChanged(qint64 level, const QString& line) {
    if (const auto target = delegate()) {
        target->logChanged(level, line, *this);
    }
}

void QFVPNConnection::tunnelEnding(const QString& interfaceName) {
    if (const auto target = delegate()) {
        target->tunnelEnding(interfaceName, *this);
    }
}

void QFVPNConnection::trafficRateUpdate(qint64 inRate, qint64 outRate) {
    if (const auto target = delegate()) {
        target->trafficRateUpdate(inRate, outRate, *this);
    }
}

// Without a delegate the request goes nowhere, and the wait that follows lasts until someone
// answers or disconnects, or the limit passes.
void QFVPNConnection::needUsernamePassword(const QString& reference) {
    if (const auto target = delegate()) {
        target->needUsernamePassword(reference, *this);
    }
}

void QFVPNConnection::needPassword(const QString& reference) {
    if (const auto target = delegate()) {
        target->needPassword(reference, *this);
    }
}

void QFVPNConnection::needString(const QString& reference, const QString& data) {
    if (const auto target = delegate()) {
        target->needString(reference, data, *this);
    }
}

void QFVPNConnection::usernamePasswordAuthFailed() {
    if (const auto target = delegate()) {
        target->usernamePasswordAuthFailed(*this);
    }
}

// Stored before it is reported, so a delegate that reads logLines() from the report finds the line
// there.
void QFVPNConnection::appendToLog(qint64 level, const QString& text) {
    m_log.append(text);
    logChanged(level, text);
}

// The state alone is not enough: after an early disconnect the session's next setState replaces
// state 2, while the request flag stays raised.
bool QFVPNConnection::isGoingDown() const {
    const qint64 state = getState();
    return state == Disconnected || state == Disconnecting || m_disconnectRequested.load();
}

void QFVPNConnection::beginWaitForEvent() {
    std::scoped_lock lock(m_waitLock);
    m_waitingForEvent = true;
}

bool QFVPNConnection::waitForEvent() {
    std::unique_lock lock(m_waitLock);
    // False only when the limit passed with the flag still raised and the connection not going
    // down. A limit of 1500 ms is logged as 1.5 s.
    const bool ended = m_waitForEvent.wait_for(
        lock, m_answerLimit, [this] { return !m_waitingForEvent || isGoingDown(); });
    // Worked out again under the lock: if an answer and a disconnect both came before the session
    // woke, the disconnect wins and the result is false.
    const bool answered = !m_waitingForEvent && !isGoingDown();
    m_waitingForEvent = false;
    lock.unlock();
    if (!ended) {
        QFLog::warning(kSubsystem, QStringLiteral("connection %1: no answer within %2 s")
                                       .arg(getUUID())
                                       .arg(std::chrono::duration<double>(m_answerLimit).count()));
    }
    return answered;
}

void QFVPNConnection::endWaitForEvent() {
    // The lock also makes the answer visible: what the answering thread stored before this call
    // can be read by the session once waitForEvent returns.
    std::scoped_lock lock(m_waitLock);
    m_waitingForEvent = false;
    m_waitForEvent.notify_one();
}
