// A fixed ring of an engine's tasks: the memory is the engine's (taken
// through its hooks and given back by it), so the ring only counts.  Not
// locked: the engine's mutex guards it.

#ifndef PLIM_PARALLEL_TASK_RING_H
#define PLIM_PARALLEL_TASK_RING_H

namespace plim {

template <class Task>
struct TaskRing {
  Task* tasks = nullptr;
  unsigned capacity = 0;
  unsigned head = 0;
  unsigned size = 0;

  void push(Task t) {
    tasks[(head + size) % capacity] = t;
    ++size;
  }
  Task pop() {
    const Task t = tasks[head];
    head = (head + 1) % capacity;
    --size;
    return t;
  }
  const Task& back() const { return tasks[(head + size - 1) % capacity]; }
  Task popBack() {
    --size;
    return tasks[(head + size) % capacity];
  }
};

}  // namespace plim

#endif  // PLIM_PARALLEL_TASK_RING_H
