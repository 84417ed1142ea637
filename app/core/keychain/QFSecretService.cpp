/** @brief QFSecretService over libsecret's password functions. */
#include "app/core/keychain/QFSecretService.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

namespace {

/// A schema of text attributes. Its name is a stored format: items an earlier run wrote are
/// found only under it.
SecretSchema schemaNamed(const char* name, std::initializer_list<const char*> attributes) {
    // The zeroed struct also ends the attribute list: libsecret reads names up to the first null
    // one. Three names fill slots 0 to 2 and slot 3 stays null, so a schema must leave at least
    // one slot of the fixed array free.
    SecretSchema schema{};
    // Only the pointer is kept, here and for the attribute names, so callers must pass strings
    // that outlive the schema, such as literals.
    schema.name = name;
    schema.flags = SECRET_SCHEMA_NONE;
    int index = 0;
    for (const char* attribute : attributes) {
        schema.attributes[index++] = {attribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    return schema;
}

const SecretSchema kGenericSchema =
    schemaNamed("com.ostrelle.Pathmoor.GenericPassword", {"service", "account", "connection"});
// The port is a text attribute like the others and is matched by its characters: "80" and "080"
// would be two different items.
const SecretSchema kInternetSchema =
    schemaNamed("com.ostrelle.Pathmoor.InternetPassword",
                {"server", "account", "path", "port", "protocol", "authenticationType"});
const SecretSchema kIdentitySchema = schemaNamed("com.ostrelle.Pathmoor.Identity", {"uuid"});

// Gives a pointer to a schema that lives as long as the process, so callers never free it. The
// return after the switch serves a value outside the enumeration.
const SecretSchema* schemaOf(QFSecretService::Kind kind) {
    switch (kind) {
    case QFSecretService::Kind::generic:
        return &kGenericSchema;
    case QFSecretService::Kind::internet:
        return &kInternetSchema;
    case QFSecretService::Kind::identity:
        return &kIdentitySchema;
    }
    return &kGenericSchema;
}

// `std::unique_ptr` calls its deleter only for a non-null pointer, so neither this deleter nor the
// ones below test for null.
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
// The GLib calls below report through a raw `GError*` that must be null beforehand; an `ErrorPtr`
// takes it over straight after the call, so early returns free it too.
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The table owns copies of its strings: the UTF-8 buffers are temporaries that end with the insert
// statement, hence `g_strdup` here and `g_free` as the destructor of keys and values.
HashTablePtr tableOf(const QFSecretService::Attributes& attributes) {
    HashTablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (auto entry = attributes.cbegin(); entry != attributes.cend(); ++entry) {
        g_hash_table_insert(table.get(), g_strdup(entry.key().toUtf8().constData()),
                            g_strdup(entry.value().toUtf8().constData()));
    }
    return table;
}

// Copies keys and values into Qt strings and leaves the table to its owner.
QFSecretService::Attributes attributesOf(GHashTable* table) {
    QFSecretService::Attributes attributes;
    GHashTableIter iterator;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iterator, table);
    while (g_hash_table_iter_next(&iterator, &key, &value)) {
        attributes.insert(QString::fromUtf8(static_cast<const char*>(key)),
                          QString::fromUtf8(static_cast<const char*>(value)));
    }
    return attributes;
}

// Takes the length from libsecret instead of looking for a terminator, so a secret with a zero
// byte inside comes back whole. The bytes are copied, so the result outlives `value`.
QByteArray bytesOf(SecretValue* value) {
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    return QByteArray(data, static_cast<qsizetype>(length));
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;

/// Whether a look-up that found nothing may have missed an item behind a lock: an item matches
/// but its secret could not be had (the unlock was refused or no one could be asked), or the
/// default collection, where our items live, is locked and need not list what it holds. A
/// service that cannot be asked cannot tell either.
bool lockHides(const SecretSchema* schema, GHashTable* attributes) {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    ErrorPtr failure(raw);
    if (!service) {
        return true;
    }
    // Searching without the unlock flag asks only whether an item matches, so this check puts no
    // further prompt before the user.
    GList* found = secret_service_search_sync(service.get(), schema, attributes, SECRET_SEARCH_NONE,
                                              nullptr, &raw);
    failure.reset(raw);
    const bool matched = found != nullptr;
    g_list_free_full(found, g_object_unref);
    // `lookUp` comes here only after it got no secret, so a match now means the item exists but
    // could not be read.
    if (failure || matched) {
        return true;
    }
    raw = nullptr;
    CollectionPtr collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    failure.reset(raw);
    // With neither an error nor a collection there is no default keyring yet, so nothing can be
    // hidden and the answer is false.
    return failure || (collection && secret_collection_get_locked(collection.get()));
}

// A call can fail without filling in its error; the result then has code 0 and reads, for example,
// "store secret: no answer".
QFError errorOf(const ErrorPtr& error, const char* operation) {
    return QFError{QStringLiteral("secret-service"), error ? error->code : 0,
                   QStringLiteral("%1: %2").arg(QString::fromLatin1(operation),
                                                error ? QString::fromUtf8(error->message)
                                                      : QStringLiteral("no answer"))};
}

struct StoreHold {
    std::mutex lock; // guards hold
    std::function<void()> hold;
};

StoreHold& storeHold() {
    static StoreHold instance;
    return instance;
}

} // namespace

// Takes effect from the next `store`; one that has already copied the earlier hold still runs that
// one.
void QFSecretService::setStoreHold(std::function<void()> hold) {
    const std::scoped_lock lock(storeHold().lock);
    storeHold().hold = std::move(hold);
}

QFStatus QFSecretService::store(Kind kind, const Attributes& attributes, const QString& label,
                                const QByteArray& secret) {
    // The hold is copied under the lock and run outside it, because it may block for long:
    // `setStoreHold` stays callable meanwhile, even from within the hold.
    std::function<void()> hold;
    {
        const std::scoped_lock lock(storeHold().lock);
        hold = storeHold().hold;
    }
    if (hold) {
        hold();
    }
    // The explicit size and the binary content type keep the secret as plain bytes, zero bytes
    // included.
    ValuePtr value(secret_value_new(secret.constData(), secret.size(), "application/octet-stream"));
    GError* raw = nullptr;
    // The temporary attribute table and label bytes live until the end of this full expression,
    // which is as long as the synchronous call needs them.
    const gboolean stored = secret_password_storev_binary_sync(
        schemaOf(kind), tableOf(attributes).get(), SECRET_COLLECTION_DEFAULT,
        label.toUtf8().constData(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored) {
        return errorOf(error, "store secret");
    }
    return {};
}

// `error` is written only on a failure and is not cleared otherwise, so pass a fresh one to tell
// "not stored" from "could not be read". Without it the extra service calls of `lockHides` are
// skipped.
std::optional<QByteArray> QFSecretService::lookUp(Kind kind, const Attributes& attributes,
                                                  QFError* error) {
    GError* raw = nullptr;
    const HashTablePtr table = tableOf(attributes);
    ValuePtr value(secret_password_lookupv_binary_sync(schemaOf(kind), table.get(), nullptr, &raw));
    ErrorPtr failure(raw);
    if (failure && error != nullptr) {
        *error = errorOf(failure, "look up secret");
    }
    if (value) {
        return bytesOf(value.get());
    }
    // libsecret answers a locked keyring as it answers a missing item: nothing, no error.
    if (!failure && error != nullptr && lockHides(schemaOf(kind), table.get())) {
        *error = QFError{QStringLiteral("secret-service"), kLockedCode,
                         QStringLiteral("look up secret: the keyring is locked")};
    }
    return std::nullopt;
}

QFResult<QList<QFSecretService::Item>> QFSecretService::search(Kind kind,
                                                               const Attributes& attributes) {
    GError* raw = nullptr;
    // Without `SECRET_SEARCH_ALL` libsecret stops at the first match. The unlock flag may prompt
    // the user, so this call can block until the prompt is answered.
    GList* found = secret_password_searchv_sync(
        schemaOf(kind), tableOf(attributes).get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &raw);
    ErrorPtr error(raw);
    if (error) {
        g_list_free_full(found, g_object_unref);
        return errorOf(error, "search secrets");
    }
    QList<Item> items;
    for (GList* entry = found; entry != nullptr; entry = entry->next) {
        auto* retrievable = static_cast<SecretRetrievable*>(entry->data);
        Item item;
        gchar* label = secret_retrievable_get_label(retrievable);
        item.label = QString::fromUtf8(label);
        g_free(label);
        HashTablePtr table(secret_retrievable_get_attributes(retrievable));
        item.attributes = attributesOf(table.get());
        GError* retrieveRaw = nullptr;
        // An item whose secret cannot be fetched stays in the list with an empty `secret`; the
        // error is taken over only to be freed.
        ValuePtr value(secret_retrievable_retrieve_secret_sync(retrievable, nullptr, &retrieveRaw));
        ErrorPtr retrieveError(retrieveRaw);
        if (value) {
            item.secret = bytesOf(value.get());
        }
        // libsecret adds the schema's name as an attribute of its own.
        item.attributes.remove(QStringLiteral("xdg:schema"));
        items.append(item);
    }
    g_list_free_full(found, g_object_unref);
    return items;
}

// Each attribute left out widens the match: generic items given by service and account alone are
// removed for every connection identifier. When nothing matched, libsecret reports no error, and
// the result is false, not a failure.
QFResult<bool> QFSecretService::remove(Kind kind, const Attributes& attributes) {
    GError* raw = nullptr;
    const gboolean removed =
        secret_password_clearv_sync(schemaOf(kind), tableOf(attributes).get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) {
        return errorOf(error, "remove secret");
    }
    return removed != FALSE;
}
