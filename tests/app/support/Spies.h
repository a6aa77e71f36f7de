#pragma once

#include <QMetaMethod>
#include <QObject>
#include <QSignalSpy>

#include <map>
#include <memory>
#include <string>

namespace norl {

// One spy per signal of an object, so a test can say exactly which fields told their readers.
class Spies {
 public:
  explicit Spies(const QObject* object) {
    const QMetaObject* meta = object->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
      const QMetaMethod m = meta->method(i);
      if (m.methodType() != QMetaMethod::Signal) continue;
      const QByteArray signature = "2" + m.methodSignature();
      spies_[m.name().toStdString()] = std::make_unique<QSignalSpy>(object, signature.constData());
    }
  }
  // The signals that fired, with how often.
  [[nodiscard]] std::map<std::string, int> fired() const {
    std::map<std::string, int> out;
    for (const auto& [name, spy] : spies_)
      if (spy->count() > 0) out[name] = static_cast<int>(spy->count());
    return out;
  }
  void clear() {
    for (auto& [name, spy] : spies_) spy->clear();
  }

 private:
  std::map<std::string, std::unique_ptr<QSignalSpy>> spies_;
};

}  // namespace norl
