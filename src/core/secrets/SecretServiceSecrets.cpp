/*
 * Each operation locks mutex_, gets the connection from service(), finds the item by its
 * attributes and turns a GError into a SecretFailure. The libsecret calls are synchronous, so a
 * caller waits for the reply, and callers on other threads wait for the mutex meanwhile. What
 * libsecret hands out for one operation is released by hand before the result is returned.
 */
#include "core/secrets/SecretServiceSecrets.h"

#include <libsecret/secret.h>

#include "core/util/Log.h"
#include "core/util/Text.h"

namespace norl {
namespace {

// The schema's name takes part in the match because the flags are SECRET_SCHEMA_NONE, so changing
// it or an attribute would hide the items already stored. The entry with a null name ends the
// list.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "app.norl.Norl.Secret";
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// The attributes that find one item: this program's service and the item's name.
GHashTable* attributesFor(const std::string& name) {
  const std::string service(Log::subsystem);
  return secret_attributes_build(schema(), "service", service.c_str(), "account", name.c_str(),
                                 nullptr);
}

// Takes over error, which must not be null, and frees it after copying its code and message.
SecretFailure takeFailure(GError* error) {
  SecretFailure f{error->code, error->message ? error->message : "unknown error"};
  g_error_free(error);
  return f;
}

}  // namespace

SecretServiceSecrets::SecretServiceSecrets(std::string busName) : busName_(std::move(busName)) {}

SecretServiceSecrets::~SecretServiceSecrets() {
  if (service_) g_object_unref(static_cast<SecretService*>(service_));
}

// Call with mutex_ held. Only a successful open is kept in service_, so after a failure the next
// operation tries again; the pointer returned stays owned by this object.
void* SecretServiceSecrets::service(std::optional<SecretFailure>& failure) {
  if (service_) return service_;
  GError* error = nullptr;
  SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, busName_.c_str(),
                                              SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error) {
    if (s) g_object_unref(s);
    failure = takeFailure(error);
    return nullptr;
  }
  service_ = s;
  return service_;
}

SecretLookup SecretServiceSecrets::lookup(const std::string& name) {
  std::lock_guard lock(mutex_);
  SecretLookup out;
  auto* svc = static_cast<SecretService*>(service(out.failure));
  if (!svc) return out;
  GHashTable* attributes = attributesFor(name);
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_sync(svc, schema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) {
    if (value) secret_value_unref(value);
    out.failure = takeFailure(error);
    return out;
  }
  if (!value) return out;  // no such item
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Copied by length, so a zero byte inside the secret does not cut it short.
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  // Text that is not valid UTF-8 leaves both fields empty, which callers see as no such item.
  if (text::isValidUtf8(text)) out.value = std::move(text);
  return out;
}

std::optional<SecretFailure> SecretServiceSecrets::store(const std::string& name,
                                                         const std::string& value) {
  std::lock_guard lock(mutex_);
  std::optional<SecretFailure> failure;
  auto* svc = static_cast<SecretService*>(service(failure));
  if (!svc) return failure;
  GHashTable* attributes = attributesFor(name);
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  // The label is for display in keyring programs; lookups go by the attributes.
  const std::string label = "Norl: " + name;
  GError* error = nullptr;
  // The service replaces an item with the same attributes in one step (CreateItem with
  // replace), so a failed write leaves the earlier secret in place.
  secret_service_store_sync(svc, schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                            secret, nullptr, &error);
  secret_value_unref(secret);
  g_hash_table_unref(attributes);
  if (error) return takeFailure(error);
  return std::nullopt;
}

std::optional<SecretFailure> SecretServiceSecrets::erase(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::optional<SecretFailure> failure;
  auto* svc = static_cast<SecretService*>(service(failure));
  if (!svc) return failure;
  GHashTable* attributes = attributesFor(name);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_service_clear_sync(svc, schema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) return takeFailure(error);
  return std::nullopt;
}

}  // namespace norl
