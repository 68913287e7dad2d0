import { describe, expect, it } from 'vitest';
import { dateLine, relativeStart, releaseDate, roomOpen } from '../src/main/time';

const MIN = 60_000;
const NOW = Date.parse('2026-12-15T10:00:00Z');

describe('relative start', () => {
  it.each([
    [-2 * MIN, 'trwa teraz'],
    [0, 'trwa teraz'],
    [29_000, 'trwa teraz'], // rounds to 0 minutes
    [31_000, 'za 1 min'],
    [3 * MIN, 'za 3 min'],
    [59 * MIN, 'za 59 min'],
    [60 * MIN, 'za 1 h'],
    [90 * MIN, 'za 2 h'],
    [1439 * MIN, 'za 24 h'],
    [1440 * MIN, 'za 1 dni'],
    [3 * 1440 * MIN + 13 * 60 * MIN, 'za 4 dni'],
  ])('start %i ms from now reads %s', (offset, text) => {
    expect(relativeStart(NOW + offset, NOW)).toBe(text);
  });
});

describe('room open', () => {
  const start = NOW;
  const end = NOW + 60 * MIN;
  it.each([
    ['SCHEDULED', start - 5 * MIN - 1, false],
    ['SCHEDULED', start - 5 * MIN, true],
    ['SCHEDULED', start - 3 * MIN, true],
    ['SCHEDULED', start + 30 * MIN, true],
    ['SCHEDULED', end + 15 * MIN, true],
    ['SCHEDULED', end + 15 * MIN + 1, false],
    ['', start, true],
    ['CANCELLED', start, false],
    ['COMPLETED', start, false],
    ['NO_SHOW', start, false],
  ])('status %j at %i is %s', (status, now, open) => {
    expect(roomOpen({ status, startMs: start, endMs: end }, now)).toBe(open);
  });
});

describe('date texts', () => {
  it.each([
    ['2026-12-15T14:05:00Z', 'wtorek, 15 grudnia, 15:05'],
    ['2026-07-01T06:00:00Z', 'środa, 1 lipca, 08:00'],
  ])('date line of %s', (instant, text) => {
    expect(dateLine(new Date(instant), 'Europe/Warsaw')).toBe(text);
  });

  it.each([
    ['2026-12-01T10:00:00Z', '1 grudnia 2026'],
    ['2026-03-09', '9 marca 2026'],
    ['nie data', null],
    ['', null],
    [null, null],
    [42, null],
  ])('release date of %j', (value, text) => {
    expect(releaseDate(value, 'Europe/Warsaw')).toBe(text);
  });
});
