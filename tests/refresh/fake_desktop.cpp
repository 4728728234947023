// A desktop's notification service and tray host on the test's own session bus: org.freedesktop.Notifications
// writes every notification to a file, and org.kde.StatusNotifierWatcher says a tray host is there (so that Qt
// shows its tray icon over D-Bus) and writes every icon registered. Usage: fake_desktop FILE; "ready" is written
// once both names are held.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

namespace {

QString g_file;

void record(const QString& line) {
  QFile file(g_file);
  if (!file.open(QIODevice::Append | QIODevice::Text)) return;
  file.write((line + "\n").toUtf8());
}

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public Q_SLOTS:
  uint Notify(const QString& app_name, uint, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    record("notify\t" + app_name + "\t" + summary + "\t" + body);
    return ++_last;
  }
  QStringList GetCapabilities() { return {"body", "actions"}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = "test";
    version = "1";
    spec = "1.2";
    return "fake";
  }
  void CloseNotification(uint) {}

 Q_SIGNALS:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString& action);

 private:
  uint _last = 0;
};

class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(int ProtocolVersion READ protocol)

 public:
  bool host_registered() const { return true; }
  QStringList items() const { return _items; }
  int protocol() const { return 0; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    _items << service;
    record("item\t" + service);
    Q_EMIT StatusNotifierItemRegistered(service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList _items;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  g_file = QString::fromLocal8Bit(argv[1]);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Notifications notifications;
  Watcher watcher;
  const auto exported =
      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties;
  if (!bus.registerObject("/org/freedesktop/Notifications", &notifications, exported) ||
      !bus.registerService("org.freedesktop.Notifications") ||
      !bus.registerObject("/StatusNotifierWatcher", &watcher, exported) ||
      !bus.registerService("org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "cannot register on the session bus: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  record("ready");
  return app.exec();
}

#include "fake_desktop.moc"
