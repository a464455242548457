// The desktop shell for real, offscreen: the window with the packed page, the
// bridge and a native file drop delivered to the web view, which the shell's
// drop handler turns into a share that the page shows.
#include <QApplication>
#include <QDBusConnection>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QMenu>
#include <tuple>
#include <QTest>
#include <QAbstractButton>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "app/app.h"
#include "net/http_client.h"
#include "host/settings.h"
#include "service/signal_server.h"
#include "shell/bridge.h"
#include "shell/main_window.h"
#include "shell/qt_shell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ottersend::shell {
namespace {

// Runs the Qt event loop until `done` or the time is up.
bool SpinUntil(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

QString RunJS(QWebEngineView* view, const QString& script) {
  QString result;
  bool done = false;
  view->page()->runJavaScript(script, [&](const QVariant& v) {
    result = v.toString();
    done = true;
  });
  SpinUntil([&] { return done; });
  return result;
}

// A real mouse click (a user's gesture) in the middle of the first element
// that `selector` finds.
bool ClickElement(QWebEngineView* view, const QString& selector) {
  QStringList at = RunJS(view, "(() => { const e = document.querySelector('" + selector + "'); if (!e) return '';"
                               " const r = e.getBoundingClientRect(); return `${r.x + r.width / 2},${r.y + r.height / 2}`; })()")
                       .split(',');
  if (at.size() != 2) return false;
  QPointF point(at[0].toDouble(), at[1].toDouble());
  QWidget* target = view->focusProxy() ? view->focusProxy() : view;
  for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent click(type, point, target->mapToGlobal(point), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &click);
  }
  return true;
}

// The app in its real window on `serverURL`, started; shut down in order at
// the end.
struct Desktop {
  Desktop(const testing::TempDir& dir, const testing::LogCapture& log, const std::string& serverURL)
      : application(shell, log.logger(), Config(dir, serverURL), http, nullptr),
        bridge(application, log.logger()),
        window(bridge, [] { return false; }) {
    shell.Attach(&bridge, &window);
    window.show();
    application.startup(scope);
  }
  ~Desktop() {
    shell.Close();
    application.shutdown(scope);
    bridge.WaitForCalls();
    host::Settings() = host::settingsT{};
  }
  static app::AppConfig Config(const testing::TempDir& dir, const std::string& serverURL) {
    host::Settings() = host::settingsT{};
    app::AppConfig config = app::AppConfig::Defaults();
    config.developerMarker = dir / "no-marker";
    config.configDir = dir / "config";
    config.serverURL = serverURL;
    config.startupTask = false;
    return config;
  }
  bool Ready() {
    return SpinUntil([&] { return RunJS(window.view(), "document.body.dataset.ready") == "true"; });
  }

  net::CurlHttpClient http;
  QtShell shell;
  app::App application;
  ScopePtr scope = Scope::Root();
  Bridge bridge;
  MainWindow window;
};

// A development service of its own for tests whose shares must register.
struct LocalService {
  explicit LocalService(const testing::TempDir& dir, const testing::LogCapture& log) {
    service::ServerOptions o;
    o.Port = 0;
    o.DBPath = dir / "signal.db";
    server = std::move(service::SignalServer::Create(o, log.logger()).value());
    started = server->Start().ok();
  }
  std::unique_ptr<service::SignalServer> server;
  bool started = false;
};

// The app in its window on a development service of its own, for tests
// whose shares must register.
struct SharingDesktop {
  SharingDesktop() : service(dir, log), desktop(dir, log, service.started ? service.server->url() : "http://127.0.0.1:9") {}
  testing::TempDir dir;
  testing::LogCapture log;
  LocalService service;
  Desktop desktop;
};

TEST(Shell, DroppedFileBecomesAShareShownByThePage) {
  SharingDesktop shared;
  ASSERT_TRUE(shared.service.started);
  auto& [dir, log, service, desktop] = shared;
  auto& application = desktop.application;
  auto& window = desktop.window;
  ASSERT_TRUE(desktop.Ready());
  std::string file = dir.Write("dropped report.pdf", "dropped content");

  // Deliver the drop to the widget that receives native drops.
  QWidget* target = window.view()->focusProxy() ? window.view()->focusProxy() : window.view();
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(file))});
  QPointF at(200, 150);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  EXPECT_TRUE(drop.isAccepted());

  ASSERT_TRUE(SpinUntil([&] { return application.manager()->Count() == 1; }));
  auto id = QString::fromStdString(application.manager()->List()[0]->ID);
  ASSERT_TRUE(SpinUntil([&] {
    return RunJS(window.view(), "document.getElementById('downloadURL')?.textContent || ''").endsWith("/dl/" + id);
  })) << "the file-selected event reached the page, which shows the link";
  EXPECT_EQ(RunJS(window.view(), "document.body.dataset.view"), "previous");
  ASSERT_TRUE(SpinUntil([&] {
    return RunJS(window.view(), "document.querySelector('#qrcode img')?.src || ''").startsWith("data:image/png;base64,");
  }));
  EXPECT_EQ(log.Count({"File dropped", "x=200", "y=150"}), 1u);

  // The QR image decodes to the link (zbarimg from Debian's zbar-tools).
  QString src = RunJS(window.view(), "document.querySelector('#qrcode img').src");
  QByteArray png = QByteArray::fromBase64(src.section(',', 1).toLatin1());
  std::string pngPath = dir / "qr.png";
  {
    std::ofstream(pngPath, std::ios::binary).write(png.constData(), png.size());
  }
  std::string decoded;
  if (FILE* p = ::popen(("zbarimg --raw -q " + pngPath).c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) decoded += buf;
    ::pclose(p);
  }
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  EXPECT_EQ(decoded, application.manager()->List()[0]->URL);

  // A click on the link copies it to the desktop's clipboard.
  QGuiApplication::clipboard()->clear();
  ASSERT_TRUE(ClickElement(window.view(), "#downloadURLContainer"));
  ASSERT_TRUE(SpinUntil([&] { return RunJS(window.view(), "document.getElementById('copyIndicator').textContent") != "Click to copy"; }, 5000));
  EXPECT_EQ(RunJS(window.view(), "document.getElementById('copyIndicator').textContent"), "Copied!");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), application.manager()->List()[0]->URL);
  window.grab().save(QString::fromStdString(dir / "window.png"));
  if (const char* out = std::getenv("OTTERSEND_ARTIFACTS"))
    window.grab().save(QString::fromUtf8(out) + "/window-after-drop.png");
}

// Dialogs, menus and tooltips of the window look like any others of the
// desktop: the window's dark background stays its own.
TEST(Shell, DialogsKeepTheDesktopPalette) {
  testing::TempDir dir;
  testing::LogCapture log;
  Desktop desktop(dir, log, "http://127.0.0.1:9");
  desktop.window.ApplyBackground();
  const QPalette light = QApplication::palette();
  // A dark desktop: light text on dark grey.
  QPalette dark(QColor(60, 60, 60), QColor(40, 40, 40));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Text, Qt::white);
  dark.setColor(QPalette::ToolTipBase, QColor(40, 40, 40));
  dark.setColor(QPalette::ToolTipText, Qt::white);
  for (const auto& [palette, name] : {std::pair{light, "light"}, std::pair{dark, "dark"}}) {
    SCOPED_TRACE(name);
    QApplication::setPalette(palette);
    // A message box and a menu of the window, each drawn as one that
    // belongs to no window, in the desktop's colours.
    QMessageBox plain(QMessageBox::Information, "Title", "A message", QMessageBox::Ok);
    QMessageBox child(QMessageBox::Information, "Title", "A message", QMessageBox::Ok, &desktop.window);
    QMenu plainMenu, childMenu(&desktop.window);
    for (QMenu* m : {&plainMenu, &childMenu}) m->addAction("Copy");
    for (auto [a, b, what] : {std::tuple<QWidget*, QWidget*, const char*>{&plain, &child, "message box"},
                              {&plainMenu, &childMenu, "menu"}}) {
      QImage x = a->grab().toImage(), y = b->grab().toImage();
      ASSERT_EQ(x.size(), y.size()) << what;
      EXPECT_EQ(x, y) << "a " << what << " of the window is drawn as a plain one";
    }
    EXPECT_EQ(child.grab().toImage().pixelColor(2, 2), palette.color(QPalette::Window))
        << "the message box has the desktop's window colour";
    // A tooltip of the page (the web view shows the page's tooltips as
    // Qt's) and one of a widget of no window.
    QWidget loose;
    auto tip = [](QWidget* of) {
      QToolTip::showText(QPoint(100, 100), "A tooltip", of);
      QWidget* label = nullptr;
      SpinUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->inherits("QTipLabel") && w->isVisible()) label = w;
        return label != nullptr;
      }, 5000);
      QImage image = label ? label->grab().toImage() : QImage();
      QToolTip::hideText();
      return image;
    };
    QImage plainTip = tip(&loose), pageTip = tip(desktop.window.view());
    ASSERT_FALSE(plainTip.isNull());
    EXPECT_EQ(pageTip, plainTip) << "a tooltip of the page is drawn as a plain one";
  }
  QApplication::setPalette(light);
}

// The page's context menu offers editing only, not the engine's browser
// menu.
TEST(Shell, ContextMenuOffersEditingOnly) {
  testing::TempDir dir;
  testing::LogCapture log;
  Desktop desktop(dir, log, "http://127.0.0.1:9");
  ASSERT_TRUE(desktop.Ready());
  QWidget* target = desktop.window.view()->focusProxy() ? desktop.window.view()->focusProxy() : desktop.window.view();
  // A right click, as the user makes it.
  QPointF at(300, 200);
  for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent click(type, at, target->mapToGlobal(at), Qt::RightButton,
                      type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &click);
  }
  QContextMenuEvent event(QContextMenuEvent::Mouse, at.toPoint(), target->mapToGlobal(at.toPoint()));
  QCoreApplication::sendEvent(target, &event);
  QMenu* menu = nullptr;
  ASSERT_TRUE(SpinUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }, 5000));
  QStringList texts;
  for (QAction* a : menu->actions()) texts.append(a->text().remove('&'));
  EXPECT_EQ(texts.size(), 3) << texts.join(", ").toStdString();
  for (const char* unwanted : {"Back", "Reload", "View page source"})
    EXPECT_FALSE(texts.join("|").contains(unwanted, Qt::CaseInsensitive)) << unwanted;
  menu->close();
}

// Ctrl+O opens the file dialog, as the Add view's button does.
TEST(Shell, CtrlOOpensTheFileDialog) {
  testing::TempDir dir;
  testing::LogCapture log;
  Desktop desktop(dir, log, "http://127.0.0.1:9");
  ASSERT_TRUE(desktop.Ready());
  // The dialog runs its own event loop: it is answered from inside it.
  QString title;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      title = dialog->windowTitle();
      dialog->reject();  // nothing chosen: nothing happens
    }
  });
  answer.start(50);
  desktop.window.activateWindow();
  // Typed where the user types: into the page.
  QWidget* page = desktop.window.view()->focusProxy() ? desktop.window.view()->focusProxy() : desktop.window.view();
  page->setFocus();
  QTest::keyClick(page, Qt::Key_O, Qt::ControlModifier);
  ASSERT_TRUE(SpinUntil([&] { return !title.isEmpty(); }, 5000));
  EXPECT_EQ(title, "Select File");
}

// A question put away with Escape or the window's close button gets the
// default answer, as if it had not been asked.
TEST(Shell, QuestionPutAwayGetsItsDefaultAnswer) {
  testing::TempDir dir;
  testing::LogCapture log;
  Desktop desktop(dir, log, "http://127.0.0.1:9");
  for (const bool escape : {true, false}) {
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      if (escape)
        QTest::keyClick(box, Qt::Key_Escape);
      else
        box->close();
      // Still there: the question was not put away; answer otherwise, so
      // that the check fails rather than waits.
      if (box->isVisible())
        for (auto* b : box->buttons())
          if (b->text() == "No") b->click();
    });
    answer.start(50);
    auto got = desktop.shell.QuestionDialog("Keep running", "Keep sharing?", {"Yes", "No"}, "Yes");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, "Yes") << (escape ? "Escape" : "close button");
  }
}

// The page's alert (sharing the link failed) is a warning of the app's own,
// not the web view's box titled "JavaScript Alert - qrc:/…".
TEST(Shell, PageAlertsAreWarningsOfTheApp) {
  testing::TempDir dir;
  testing::LogCapture log;
  Desktop desktop(dir, log, "http://127.0.0.1:9");
  ASSERT_TRUE(desktop.Ready());
  QString title, text;
  QMessageBox::Icon kind = QMessageBox::NoIcon;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      kind = box->icon();
      box->accept();
    }
  });
  answer.start(50);
  RunJS(desktop.window.view(), "setTimeout(() => alert('Failed to share the URL. You can copy it manually.')), 'asked'");
  ASSERT_TRUE(SpinUntil([&] { return !title.isEmpty(); }, 5000));
  EXPECT_EQ(title, "Ottersend");
  EXPECT_EQ(text, "Failed to share the URL. You can copy it manually.");
  EXPECT_EQ(kind, QMessageBox::Warning);
}

// Files copied in a file manager and pasted into the window are shared, as
// dropped ones are; text on the clipboard is pasted into the page.
TEST(Shell, PastedFilesAreShared) {
  SharingDesktop shared;
  ASSERT_TRUE(shared.service.started);
  auto& [dir, log, service, desktop] = shared;
  ASSERT_TRUE(desktop.Ready());
  QWidget* page = desktop.window.view()->focusProxy() ? desktop.window.view()->focusProxy() : desktop.window.view();
  desktop.window.activateWindow();
  page->setFocus();

  auto* copied = new QMimeData;  // the clipboard takes it
  copied->setUrls({QUrl::fromLocalFile(QString::fromStdString(dir.Write("pasted notes.txt", "notes")))});
  QGuiApplication::clipboard()->setMimeData(copied);
  QTest::keyClick(page, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(SpinUntil([&] { return desktop.application.manager()->Count() == 1; }));
  EXPECT_EQ(desktop.application.manager()->List()[0]->FileName, "pasted notes.txt");
  // The page turns to the new share with its link, as after a drop.
  auto id = QString::fromStdString(desktop.application.manager()->List()[0]->ID);
  ASSERT_TRUE(SpinUntil([&] {
    return RunJS(desktop.window.view(), "document.getElementById('downloadURL')?.textContent || ''").endsWith("/dl/" + id);
  }));
  EXPECT_EQ(RunJS(desktop.window.view(), "document.body.dataset.view"), "previous");
  RunJS(desktop.window.view(), "document.getElementById('closeModalBtn')?.click()");

  // Text goes into the field that has the focus.
  RunJS(desktop.window.view(), "document.getElementById('support-btn').click()");
  ASSERT_TRUE(SpinUntil([&] { return RunJS(desktop.window.view(), "String(!!document.getElementById('service-address'))") == "true"; }));
  RunJS(desktop.window.view(), "document.getElementById('service-address').focus()");
  QGuiApplication::clipboard()->setText("https://signal.example.org");
  QTest::keyClick(page, Qt::Key_V, Qt::ControlModifier);
  EXPECT_TRUE(SpinUntil([&] {
    return RunJS(desktop.window.view(), "document.getElementById('service-address').value") == "https://signal.example.org";
  }));
  EXPECT_EQ(desktop.application.manager()->Count(), 1u) << "text is not a file to share";
}

// Stands in for the desktop's mail program.
class MailProgram : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened.push_back(url); }
};

TEST(Shell, SupportMailLinkOpensTheMailProgram) {
  testing::TempDir dir;
  testing::LogCapture log;
  Desktop desktop(dir, log, "http://127.0.0.1:9");
  auto& window = desktop.window;
  MailProgram mail;
  QDesktopServices::setUrlHandler("mailto", &mail, "open");
  ASSERT_TRUE(desktop.Ready());
  RunJS(window.view(), "document.getElementById('support-btn').click()");
  ASSERT_TRUE(SpinUntil([&] { return RunJS(window.view(), "String(!!document.querySelector('a[href^=\"mailto:\"]'))") == "true"; }));
  ASSERT_TRUE(ClickElement(window.view(), "a[href^=\"mailto:\"]"));
  ASSERT_TRUE(SpinUntil([&] { return !mail.opened.empty(); }));
  EXPECT_EQ(mail.opened[0].scheme(), "mailto");
  EXPECT_EQ(RunJS(window.view(), "location.href"), "qrc:/frontend/index.html") << "the page stays";

  QDesktopServices::unsetUrlHandler("mailto");
}

// Stands in for the desktop's notification service on the tests' own
// session bus.
class NotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QStringList shown;
 public Q_SLOTS:
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int timeout) {
    shown.push_back(QStringList{app, icon, summary, body}.join("|"));
    return 1;
  }
};

// A download's end reaches the desktop as a notification.
TEST(Shell, NotificationsGoToTheDesktop) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected()) << "no session bus";
  NotificationService service;
  ASSERT_TRUE(bus.registerService("org.freedesktop.Notifications"));
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/Notifications", &service, QDBusConnection::ExportAllSlots));
  QtShell shell;
  shell.Notify("Download finished", "Someone downloaded notes.txt.");
  EXPECT_TRUE(SpinUntil([&] { return !service.shown.empty(); }, 5000));
  EXPECT_EQ(service.shown, QStringList{"Ottersend|ottersend|Download finished|Someone downloaded notes.txt."});
  bus.unregisterObject("/org/freedesktop/Notifications");
  bus.unregisterService("org.freedesktop.Notifications");
}

}  // namespace
}  // namespace ottersend::shell

#include "drop_test.moc"

namespace {

// A session bus of the tests' own (the desktop's notifications go there),
// from the first test to the last.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 3);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~PrivateSessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  PrivateSessionBus bus;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qt(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
