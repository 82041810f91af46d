#include "platform/base/context.h"

namespace virelle::platform {

const Error& ErrContextCanceled() {
  static const Error kError = Error::New("context canceled");
  return kError;
}

const Error& ErrDeadlineExceeded() {
  static const Error kError = Error::New("context deadline exceeded");
  return kError;
}

const Error& ErrIOTimeout() {
  static const Error kError = Error::New("i/o timeout");
  return kError;
}

const Error& ErrOperationCanceled() {
  static const Error kError = Error::New("operation was canceled");
  return kError;
}

Error ContextWaitError(const Error& ctxErr) {
  if (ctxErr.Is(ErrContextCanceled())) {
    return Error::Wrapping(ErrOperationCanceled().message(), {ErrOperationCanceled(), ctxErr});
  }
  return Error::Wrapping(ErrIOTimeout().message(), {ErrIOTimeout(), ctxErr});
}

Clock::time_point DeadlineAfter(Duration timeout, Clock::time_point from) {
  const Clock::duration since = from.time_since_epoch();
  if (timeout > Duration::zero() && since > Clock::duration::max() - timeout) return Clock::time_point::max();
  if (timeout < Duration::zero() && since < Clock::duration::min() - timeout) return Clock::time_point::min();
  return from + timeout;
}

Context Context::Background() { return Context(nullptr); }

Context Context::WithTimeout(Duration timeout) const { return WithDeadline(DeadlineAfter(timeout)); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  std::optional<Clock::time_point> inherited = this->deadline();
  node->deadline = inherited && *inherited < deadline ? *inherited : deadline;
  return Context(std::move(node));
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = deadline();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  node->cancelled = flag;
  return {Context(std::move(node)), [flag] { flag->store(true, std::memory_order_release); }};
}

Context Context::WithWakeup(std::shared_ptr<Wakeup> wakeup) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = deadline();
  node->wakeup = std::move(wakeup);
  return Context(std::move(node));
}

Context Context::WithValue(std::type_index key, std::any value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = deadline();
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

const std::any* Context::FindValue(std::type_index key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key && *n->key == key) return &n->value;
  }
  return nullptr;
}

Error Context::err() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->cancelled && n->cancelled->load(std::memory_order_acquire)) return ErrContextCanceled();
    if (n->wakeup && n->wakeup->Fired()) return ErrContextCanceled();
  }
  if (auto d = deadline(); d && Clock::now() >= *d) return ErrDeadlineExceeded();
  return Error();
}

bool Context::CanBeCancelled() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->cancelled || n->wakeup) return true;
  }
  return false;
}

bool Context::CancelNeedsPolling() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->cancelled) return true;
  }
  return false;
}

std::vector<WaitHandle> Context::WaitHandles() const {
  std::vector<WaitHandle> handles;
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->wakeup) handles.push_back(n->wakeup->Handle());
  }
  return handles;
}

std::optional<Clock::time_point> Context::deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

}  // namespace virelle::platform
