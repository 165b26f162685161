#include "utils/keychain_store.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <qt6keychain/keychain.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace varnel {

namespace {

// The one thread on which every keychain job of the process runs. QtKeychain
// queues its jobs process-wide on the thread that used it first, and the
// Secret Service backend delivers its answers through that thread's event
// loop, so the jobs cannot run on the callers' threads (varnel-cli's main
// thread and the model-list thread run no event loop at all).
class KeychainThread {
 public:
  static KeychainThread& instance() {
    // Never destroyed: the exit hooks below may still reach it.
    static KeychainThread* const thread = new KeychainThread;
    return *thread;
  }

  // Runs fn on the thread; false once the thread has been stopped.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    return QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
  }

  // Ends the thread's event loop before Qt's own objects go away. A job still
  // waiting for an answer is abandoned with it.
  void stop() {
    QThread* thread = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      thread = thread_;
    }
    thread->quit();
    thread->wait(QDeadlineTimer(1000));
  }

 private:
  KeychainThread() {
    if (!QCoreApplication::instance()) {
      // A thread's event loop needs an application object; a plain main()
      // such as varnel-cli's has none, so one is made and kept for the rest
      // of the process.
      static int argc = 1;
      static char name[] = "varnel";
      static char* argv[] = {name, nullptr};
      // Qt adopts the environment's locale for the whole process; keep the
      // program's own (strtod and printf-style number texts depend on it).
      const std::string saved_locale = std::setlocale(LC_ALL, nullptr);
      new QCoreApplication(argc, argv);
      std::setlocale(LC_ALL, saved_locale.c_str());
      std::atexit([] { KeychainThread::instance().stop(); });
    } else {
      qAddPostRoutine([] { KeychainThread::instance().stop(); });
    }
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("varnel-keychain"));
    context_ = new QObject;
    context_->moveToThread(thread_);
    thread_->start();
  }

  std::mutex mutex_;
  QThread* thread_ = nullptr;
  QObject* context_ = nullptr;  // lives on thread_; receives the posted work
  bool stopped_ = false;
};

enum class Operation { kRead, kWrite, kDelete };

struct Outcome {
  QKeychain::Error error = QKeychain::NoError;
  std::string message;
  std::string text;
};

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " 秒";
  return std::to_string(d.count()) + " 毫秒";
}

Outcome run_job(Operation op, const std::string& service, const std::string& entry,
                const std::string& value, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  const QString q_service = QString::fromStdString(service);
  const QString q_entry = QString::fromStdString(entry);
  const QString q_value = QString::fromStdString(value);

  const bool posted = KeychainThread::instance().post([=] {
    QKeychain::Job* job = nullptr;
    switch (op) {
      case Operation::kRead:
        job = new QKeychain::ReadPasswordJob(q_service);
        break;
      case Operation::kWrite: {
        auto* write = new QKeychain::WritePasswordJob(q_service);
        write->setTextData(q_value);
        job = write;
        break;
      }
      case Operation::kDelete:
        job = new QKeychain::DeletePasswordJob(q_service);
        break;
    }
    job->setKey(q_entry);
    job->setInsecureFallback(false);  // never a plain-text settings file
    job->setAutoDelete(true);         // deleted once finished, also after the caller gave up
    QObject::connect(job, &QKeychain::Job::finished, job, [promise, op](QKeychain::Job* done) {
      Outcome outcome;
      outcome.error = done->error();
      outcome.message = done->errorString().toStdString();
      if (op == Operation::kRead && outcome.error == QKeychain::NoError)
        outcome.text = static_cast<QKeychain::ReadPasswordJob*>(done)->textData().toStdString();
      promise->set_value(std::move(outcome));
    });
    job->start();
  });
  if (!posted) throw CredentialStoreError("系统凭据存储已关闭");
  if (future.wait_for(timeout) != std::future_status::ready)
    throw CredentialStoreError("系统凭据存储在 " + duration_text(timeout) + "内没有响应");
  return future.get();
}

[[noreturn]] void fail(const char* what, const Outcome& outcome) {
  throw CredentialStoreError(std::string(what) +
                             (outcome.message.empty() ? std::string("未知错误") : outcome.message));
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(std::string service, std::string entry,
                                                 std::chrono::milliseconds timeout)
    : service_(std::move(service)), entry_(std::move(entry)), timeout_(timeout) {
  KeychainThread::instance();
}

std::optional<std::string> KeychainCredentialStore::read() {
  Outcome outcome = run_job(Operation::kRead, service_, entry_, {}, timeout_);
  if (outcome.error == QKeychain::EntryNotFound) return std::nullopt;
  if (outcome.error != QKeychain::NoError) fail("无法读取系统凭据存储: ", outcome);
  return std::move(outcome.text);
}

void KeychainCredentialStore::write(const std::string& value) {
  Outcome outcome = run_job(Operation::kWrite, service_, entry_, value, timeout_);
  if (outcome.error != QKeychain::NoError) fail("无法写入系统凭据存储: ", outcome);
}

void KeychainCredentialStore::remove() {
  Outcome outcome = run_job(Operation::kDelete, service_, entry_, {}, timeout_);
  if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
    fail("无法删除系统凭据存储中的条目: ", outcome);
}

void install_keychain_credential_store(const std::string& service, const std::string& entry) {
  install_credential_store(std::make_shared<KeychainCredentialStore>(service, entry));
}

}  // namespace varnel
