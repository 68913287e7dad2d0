import { describe, expect, it } from 'vitest';
import {
  coveragePath,
  currentCourseId,
  lessonsPath,
  parseCoverage,
  parseLessons,
  parseLiveSessions,
  summarize,
  type Coverage,
} from '../src/main/lessons';

const HOUR = 3_600_000;
const NOW = Date.parse('2026-12-15T10:00:00Z');

function lesson(id: string, startOffsetH: number, extra: Record<string, unknown> = {}) {
  return {
    id,
    status: 'SCHEDULED',
    startsAt: new Date(NOW + startOffsetH * HOUR).toISOString(),
    endsAt: new Date(NOW + (startOffsetH + 1) * HOUR).toISOString(),
    ...extra,
  };
}

function coverage(nodes: Array<[string, string, boolean?]>, current?: string, next?: string): Coverage {
  return parseCoverage({
    nodes: nodes.map(([title, state, archived]) => ({ title, state, archived: archived ?? false })),
    current: current ? { title: current } : null,
    next: next ? { title: next } : null,
  });
}

describe('lesson selection', () => {
  it.each([
    {
      name: 'next is the earliest not yet ended, last the latest ended',
      lessons: [lesson('past-2', -48), lesson('past-1', -5), lesson('later', 30), lesson('soon', 2)],
      next: 'soon',
      last: 'past-1',
    },
    {
      name: 'a running lesson is the next one',
      lessons: [lesson('running', -0.5), lesson('soon', 2)],
      next: 'running',
      last: null,
    },
    {
      name: 'a lesson ending exactly now is the last one',
      lessons: [lesson('just-ended', -1)],
      next: null,
      last: 'just-ended',
    },
    {
      name: 'cancelled lessons are left out',
      lessons: [lesson('a', 2, { status: 'CANCELLED' }), lesson('b', -5, { status: 'CANCELLED' })],
      next: null,
      last: null,
    },
    {
      name: 'completed and no-show lessons still count',
      lessons: [lesson('a', -3, { status: 'COMPLETED' }), lesson('b', 3, { status: 'NO_SHOW' })],
      next: 'b',
      last: 'a',
    },
    { name: 'no lessons', lessons: [], next: null, last: null },
  ])('$name', ({ lessons, next, last }) => {
    const summary = summarize(parseLessons(lessons), [], null, NOW);
    expect(summary.next?.id ?? null).toBe(next);
    expect(summary.last?.id ?? null).toBe(last);
  });

  it('finds the live session of the next lesson only', () => {
    const lessons = parseLessons([lesson('next', 1), lesson('old', -3)]);
    const live = parseLiveSessions([
      { sessionId: 'old', status: 'ACTIVE' },
      { sessionId: 'next', status: 'ENDED' },
    ]);
    expect(summarize(lessons, live, null, NOW).nextLive).toEqual({ sessionId: 'next', status: 'ENDED' });
    expect(summarize(lessons, live.slice(0, 1), null, NOW).nextLive).toBeNull();
  });
});

describe('progress', () => {
  it.each([
    { name: 'no coverage', cov: null, topics: 0, done: 0, percent: 0 },
    { name: 'no topics', cov: coverage([]), topics: 0, done: 0, percent: 0 },
    {
      name: 'archived topics are not counted',
      cov: coverage([['A', 'DONE'], ['B', 'DONE', true], ['C', 'PLANNED'], ['D', 'IN_PROGRESS']]),
      topics: 3,
      done: 1,
      percent: 33,
    },
    { name: 'two of three rounds up', cov: coverage([['A', 'DONE'], ['B', 'DONE'], ['C', '']]), topics: 3, done: 2, percent: 67 },
    { name: 'all done', cov: coverage([['A', 'DONE']]), topics: 1, done: 1, percent: 100 },
  ])('$name', ({ cov, topics, done, percent }) => {
    expect(summarize([], [], cov, NOW)).toMatchObject({ topics, done, percent });
  });

  it.each([
    { name: 'the lesson topic first', topic: 'Ułamki', cov: coverage([['A', 'PLANNED']], 'Bieżący', 'Kolejny'), title: 'Ułamki' },
    { name: 'then the current title', topic: undefined, cov: coverage([['A', 'PLANNED']], 'Bieżący', 'Kolejny'), title: 'Bieżący' },
    { name: 'then the first topic not done', topic: undefined, cov: coverage([['A', 'DONE'], ['B', 'PLANNED', true], ['C', 'PLANNED']], undefined, 'Kolejny'), title: 'C' },
    { name: 'then the next title', topic: undefined, cov: coverage([['A', 'DONE']], undefined, 'Kolejny'), title: 'Kolejny' },
    { name: 'nothing at all', topic: undefined, cov: null, title: null },
    { name: 'an empty topic counts as none', topic: '', cov: coverage([], 'Bieżący'), title: 'Bieżący' },
  ])('topic title: $name', ({ topic, cov, title }) => {
    const lessons = parseLessons([lesson('n', 1, topic === undefined ? {} : { topic })]);
    expect(summarize(lessons, [], cov, NOW).topicTitle).toBe(title);
  });
});

describe('back-end answers', () => {
  it('keeps well-formed lessons and drops the rest', () => {
    const parsed = parseLessons([
      lesson('ok', 1, { courseId: 'c1', topic: 'T' }),
      { id: 'no-end', startsAt: '2026-12-15T10:00:00Z' },
      { id: 'bad-date', startsAt: 'jutro', endsAt: 'pojutrze' },
      { id: 7, startsAt: '2026-12-15T10:00:00Z', endsAt: '2026-12-15T11:00:00Z' },
      null,
      'lekcja',
    ]);
    expect(parsed.map((l) => l.id)).toEqual(['ok']);
    expect(parsed[0]).toMatchObject({ courseId: 'c1', topic: 'T', status: 'SCHEDULED', startMs: NOW + HOUR });
  });

  it.each([{}, null, 'tekst', 5])('rejects a list answer that is not an array: %j', (value) => {
    expect(() => parseLessons(value)).toThrow();
    expect(() => parseLiveSessions(value)).toThrow();
  });

  it('reads coverage defensively', () => {
    expect(parseCoverage({ nodes: [{ title: 'A', state: 'DONE' }, 5], current: 'x' })).toEqual({
      nodes: [{ title: 'A', state: 'DONE', archived: false }],
      currentTitle: undefined,
      nextTitle: undefined,
    });
    expect(() => parseCoverage([])).toThrow();
  });

  it('takes the course of the latest lesson that has one', () => {
    const lessons = parseLessons([
      lesson('a', -48, { courseId: 'old' }),
      lesson('b', 24, { courseId: 'new' }),
      lesson('c', 48),
    ]);
    expect(currentCourseId(lessons)).toBe('new');
    expect(currentCourseId(parseLessons([lesson('x', 1)]))).toBeNull();
  });
});

describe('request paths', () => {
  it('asks for lessons from 30 days back to 59 days ahead', () => {
    expect(lessonsPath(NOW)).toBe(
      '/api/sessions?from=2026-11-15T10%3A00%3A00.000Z&to=2027-02-12T10%3A00%3A00.000Z',
    );
  });

  it('encodes ids so they stay inside their query parameter', () => {
    expect(coveragePath('u-1', 'c 1&x=2')).toBe(
      '/api/topic-coverage/tree?subjectType=STUDENT&subjectId=u-1&courseId=c%201%26x%3D2',
    );
  });
});
