import { describe, expect, it } from 'vitest';
import { controllerDisplayName, countdownStart, countdownText, shownRequest } from '../src/consent/request';

describe('shown request', () => {
  it.each([
    {
      name: 'a full record',
      record: { requestId: 'r1', controllerUserId: 'u1', controllerName: 'Anna Kowalska', sessionId: 's1', timeoutSec: 17 },
      shown: { requestId: 'r1', controllerName: 'Anna Kowalska', lessonName: '', desktopNote: '', remaining: 17 },
    },
    { name: 'an empty record', record: {}, shown: { requestId: '', controllerName: 'Instruktor', lessonName: '', desktopNote: '', remaining: 30 } },
    {
      name: 'an empty name',
      record: { requestId: 'r2', controllerName: '', timeoutSec: 5 },
      shown: { requestId: 'r2', controllerName: 'Instruktor', lessonName: '', desktopNote: '', remaining: 5 },
    },
    {
      name: 'a name that is not text',
      record: { requestId: 'r3', controllerName: 42 },
      shown: { requestId: 'r3', controllerName: 'Instruktor', lessonName: '', desktopNote: '', remaining: 30 },
    },
    {
      name: 'a lesson name',
      record: { requestId: 'r4', controllerName: 'Jan', lessonName: 'Ułamki', timeoutSec: 9 },
      shown: { requestId: 'r4', controllerName: 'Jan', lessonName: 'Ułamki', desktopNote: '', remaining: 9 },
    },
    {
      name: 'a lesson name that is not text',
      record: { requestId: 'r5', controllerName: 'Jan', lessonName: ['x'] },
      shown: { requestId: 'r5', controllerName: 'Jan', lessonName: '', desktopNote: '', remaining: 30 },
    },
    {
      name: 'a note about the desktop',
      record: { requestId: 'r6', controllerName: 'Jan', desktopNote: 'Sesja Wayland.' },
      shown: { requestId: 'r6', controllerName: 'Jan', lessonName: '', desktopNote: 'Sesja Wayland.', remaining: 30 },
    },
    {
      name: 'a request id that is not text',
      record: { requestId: 7, controllerName: 'Jan' },
      shown: { requestId: '', controllerName: 'Jan', lessonName: '', desktopNote: '', remaining: 30 },
    },
  ])('reads $name', ({ record, shown }) => {
    expect(shownRequest(record)).toEqual(shown);
  });

  it.each([null, undefined, 'r1', 5, ['r1', 'u1', 'Jan', 's1', 30]])('ignores %j', (record) => {
    expect(shownRequest(record)).toBeNull();
  });
});

describe('countdown start', () => {
  it.each([
    { timeoutSec: 30, start: 30 },
    { timeoutSec: 1, start: 1 },
    { timeoutSec: 0, start: 30 },
    { timeoutSec: undefined, start: 30 },
    { timeoutSec: null, start: 30 },
    { timeoutSec: '12', start: 30 },
    { timeoutSec: -4, start: 1 },
    { timeoutSec: 0.4, start: 1 },
    { timeoutSec: 12.9, start: 12 },
    { timeoutSec: 4294967295, start: 4294967295 },
  ])('counts down from $start for $timeoutSec', ({ timeoutSec, start }) => {
    expect(countdownStart(timeoutSec)).toBe(start);
  });
});

describe('texts', () => {
  it('formats the remaining seconds', () => {
    expect(countdownText(30)).toBe('Pozostało: 30s');
    expect(countdownText(1)).toBe('Pozostało: 1s');
  });

  it.each([
    { record: { controllerName: 'Ola' }, name: 'Ola' },
    { record: { controllerName: '' }, name: 'Instruktor' },
    { record: {}, name: 'Instruktor' },
    { record: null, name: 'Instruktor' },
  ])('names the controller $name', ({ record, name }) => {
    expect(controllerDisplayName(record)).toBe(name);
  });
});
