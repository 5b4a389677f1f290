/*
 * Starts each job on its own detached thread with kWorkerStackBytes of stack, handing the job over
 * as a raw pointer that the new thread takes back and destroys once run returns.
 */
#include "platform/worker_thread.h"

#include <pthread.h>

#include <system_error>

namespace hw::platform {
namespace {

void* run_job(void* arg) {
  // Takes ownership of the pointer start_worker passed, so the job is destroyed when this function
  // returns.
  std::unique_ptr<Task> job(static_cast<Task*>(arg));
  job->run();
  return nullptr;
}

}  // namespace

void start_worker(std::unique_ptr<Task> job) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) throw std::system_error(e, std::generic_category());
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  pthread_t thread;
  // The job is passed but not yet released, so if creation fails the throw below leaves the
  // unique_ptr to free it.
  const int e = pthread_create(&thread, &attr, run_job, job.get());
  pthread_attr_destroy(&attr);
  if (e != 0) throw std::system_error(e, std::generic_category(), "thread creation failed");
  (void)job.release();  // the thread owns it now
}

}  // namespace hw::platform
