/** @brief The user's Secret Service (libsecret) reached through four synchronous verbs. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

/// Items are found by their kind (a schema of ours) and text attributes; a secret is bytes, kept
/// and returned whole. Storing an item whose kind and attributes equal an existing item's replaces
/// that item's secret and label (the store's own duplicate rule).
///
/// Thread contract: any thread; each call blocks on the session bus until the service answered.
class QFSecretService {
public:
    enum class Kind { generic, internet, identity };
    /// The code of the "secret-service" error of a look-up that found nothing because the keyring
    /// is locked (the service's own failures carry its codes, which are never negative).
    static constexpr int kLockedCode = -1;
    using Attributes = QMap<QString, QString>;

    struct Item {
        QString label;
        Attributes attributes;
        QByteArray secret;
    };

    static QFStatus store(Kind kind, const Attributes& attributes, const QString& label,
                          const QByteArray& secret);
    /// The secret of one item with at least these attributes; none when there is none, or when
    /// it could not be read: then `error` tells (the service failed, or the keyring is locked
    /// and may hold the item).
    static std::optional<QByteArray> lookUp(Kind kind, const Attributes& attributes,
                                            QFError* error = nullptr);
    /// Every item with at least these attributes, with its secret, in the store's order.
    static QFResult<QList<Item>> search(Kind kind, const Attributes& attributes);
    /// Removes every item with at least these attributes; true when one was removed.
    static QFResult<bool> remove(Kind kind, const Attributes& attributes);

    /// Tests stand in for a keyring that holds each store in a dialog of its own (as one does
    /// while it makes a new keyring): `hold` runs on the storing thread before every store.
    /// Empty: stores go straight to the service.
    static void setStoreHold(std::function<void()> hold);
};
