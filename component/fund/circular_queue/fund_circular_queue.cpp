/*
 * A ring buffer of fixed-size elements stored in size+1 slots, one of which always stays empty so
 * that equal start and end indices mean empty. start marks the oldest element and end the next
 * free slot. in and out clamp their counts to the free space or to the held elements. They copy
 * with one memcpy, or with two when the run crosses the end of storage, and update their index
 * inside fund_critical_section_begin/end. peek reads the oldest element without removing it.
 */
#include "fund_circular_queue.h"

#include <string.h>

#include "fund_port.h"

// When end has wrapped below start, the size+1 slots are added back; e.g. size 4, start 3, end 1
// gives 1+5-3 = 3 held.
static uint32_t held(fund_circular_queue_t const *q, uint32_t start, uint32_t end) {
  return (end >= start) ? end - start : end + q->size + 1 - start;
}

uint32_t fund_circular_queue_utilization_get(fund_circular_queue_t const *q) {
  uint32_t mask;
  fund_critical_section_begin(&mask);
  uint32_t const n = held(q, q->start, q->end);
  fund_critical_section_end(&mask);
  return n;
}

uint32_t fund_circular_queue_available_get(fund_circular_queue_t const *q) {
  return q->size - fund_circular_queue_utilization_get(q);
}

uint32_t fund_circular_queue_in(fund_circular_queue_t *q, void const *p_data,
                                uint32_t element_count) {
  uint8_t const *src = static_cast<uint8_t const *>(p_data);
  uint8_t *storage = static_cast<uint8_t *>(q->p_buffer);
  uint32_t mask;
  fund_critical_section_begin(&mask);
  uint32_t const start = q->start;
  uint32_t const end = q->end;
  uint32_t const free_space = q->size - held(q, start, end);
  // A request beyond the free space is cut down, and the return value tells the caller how many
  // elements were taken.
  if (element_count > free_space) {
    element_count = free_space;
  }
  // When start > end the count is at most start-end-1, so this case never takes the two-copy
  // branch.
  uint32_t const contiguous = (start <= end) ? q->size + 1 - end : start - end;
  if (element_count < contiguous) {
    memcpy(storage + end * q->element_size, src, element_count * q->element_size);
    q->end = end + element_count;
  } else {
    // The copy reaches the end of the storage: the rest goes to its front.
    uint32_t const second = element_count - contiguous;
    memcpy(storage + end * q->element_size, src, contiguous * q->element_size);
    memcpy(storage, src + contiguous * q->element_size, second * q->element_size);
    // E.g. size 4, start 2, end 4, two elements: one goes to slot 4, one to slot 0, and end
    // becomes 1.
    q->end = second;
  }
  fund_critical_section_end(&mask);
  return element_count;
}

uint32_t fund_circular_queue_out(fund_circular_queue_t *q, void *p_data, uint32_t element_count) {
  uint8_t *dst = static_cast<uint8_t *>(p_data);
  uint8_t const *storage = static_cast<uint8_t const *>(q->p_buffer);
  uint32_t mask;
  fund_critical_section_begin(&mask);
  uint32_t const start = q->start;
  uint32_t const end = q->end;
  uint32_t const count = held(q, start, end);
  if (element_count > count) {
    element_count = count;
  }
  uint32_t const contiguous = (end >= start) ? end - start : q->size + 1 - start;
  if (element_count < contiguous || end >= start) {
    memcpy(dst, storage + start * q->element_size, element_count * q->element_size);
    uint32_t next = start + element_count;
    // next reaches size+1 only when the read ends at the last slot; start then returns to 0.
    q->start = (next > q->size) ? 0 : next;
  } else {
    uint32_t const second = element_count - contiguous;
    memcpy(dst, storage + start * q->element_size, contiguous * q->element_size);
    memcpy(dst + contiguous * q->element_size, storage, second * q->element_size);
    q->start = second;
  }
  fund_critical_section_end(&mask);
  return element_count;
}

// Reads without a critical section and without moving start.
int32_t fund_circular_queue_peek(fund_circular_queue_t const *q, void *p_element) {
  uint32_t const start = q->start;
  if (start == q->end) {
    return -FUND_NOT_FOUND;
  }
  uint8_t const *src = static_cast<uint8_t const *>(q->p_buffer) + start * q->element_size;
  memcpy(p_element, src, q->element_size);
  return 0;
}
