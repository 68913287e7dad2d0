// The student's lessons, live rooms and course progress as the back end sends
// them, checked into the few fields the main window uses, and what the home
// view derives from them.
import { DAY_MS, type TimedLesson } from './time';

export interface Lesson extends TimedLesson {
  id: string;
  startsAt: string;
  endsAt: string;
  courseId?: string;
  topic?: string;
}

export interface LiveSession {
  sessionId: string;
  status: string;
}

export interface TopicNode {
  archived: boolean;
  state: string;
  title: string;
}

export interface Coverage {
  nodes: TopicNode[];
  currentTitle?: string;
  nextTitle?: string;
}

export const INVALID_ANSWER = 'nieprawidłowa odpowiedź serwera';

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function listOf<T>(value: unknown, read: (item: Json) => T | null): T[] {
  if (!Array.isArray(value)) throw INVALID_ANSWER;
  const items: T[] = [];
  for (const item of value) {
    // One malformed record must not hide the others.
    const parsed = isObject(item) ? read(item) : null;
    if (parsed) items.push(parsed);
  }
  return items;
}

export function parseLessons(value: unknown): Lesson[] {
  return listOf(value, (item) => {
    const id = text(item.id);
    const startsAt = text(item.startsAt);
    const endsAt = text(item.endsAt);
    if (!id || !startsAt || !endsAt) return null;
    const startMs = Date.parse(startsAt);
    const endMs = Date.parse(endsAt);
    if (Number.isNaN(startMs) || Number.isNaN(endMs)) return null;
    return {
      id,
      status: typeof item.status === 'string' ? item.status : '',
      startsAt,
      endsAt,
      startMs,
      endMs,
      courseId: text(item.courseId),
      topic: text(item.topic),
    };
  });
}

export function parseLiveSessions(value: unknown): LiveSession[] {
  return listOf(value, (item) => {
    const sessionId = text(item.sessionId);
    if (!sessionId) return null;
    return { sessionId, status: typeof item.status === 'string' ? item.status : '' };
  });
}

function titleOf(value: unknown): string | undefined {
  return isObject(value) ? text(value.title) : undefined;
}

export function parseCoverage(value: unknown): Coverage {
  if (!isObject(value)) throw INVALID_ANSWER;
  const nodes = Array.isArray(value.nodes)
    ? value.nodes.filter(isObject).map((node) => ({
        archived: node.archived === true,
        state: typeof node.state === 'string' ? node.state : '',
        title: typeof node.title === 'string' ? node.title : '',
      }))
    : [];
  return { nodes, currentTitle: titleOf(value.current), nextTitle: titleOf(value.next) };
}

export function lessonsPath(nowMs: number): string {
  const from = new Date(nowMs - 30 * DAY_MS).toISOString();
  const to = new Date(nowMs + 59 * DAY_MS).toISOString();
  return `/api/sessions?from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}`;
}

export const LIVE_SESSIONS_PATH = '/api/live-sessions';

export function coveragePath(userId: string, courseId: string): string {
  return (
    `/api/topic-coverage/tree?subjectType=STUDENT&subjectId=${encodeURIComponent(userId)}` +
    `&courseId=${encodeURIComponent(courseId)}`
  );
}

// The course of the latest lesson that belongs to one.
export function currentCourseId(lessons: Lesson[]): string | null {
  let latest: Lesson | null = null;
  for (const lesson of lessons) {
    if (lesson.courseId && (!latest || lesson.startMs > latest.startMs)) latest = lesson;
  }
  return latest?.courseId ?? null;
}

export interface HomeSummary {
  next: Lesson | null;
  last: Lesson | null;
  nextLive: LiveSession | null;
  topics: number;
  done: number;
  percent: number;
  topicTitle: string | null;
}

export function summarize(
  lessons: Lesson[],
  live: LiveSession[],
  coverage: Coverage | null,
  nowMs: number,
): HomeSummary {
  let next: Lesson | null = null;
  let last: Lesson | null = null;
  for (const lesson of lessons) {
    if (lesson.status === 'CANCELLED') continue;
    if (lesson.endMs > nowMs) {
      if (!next || lesson.startMs < next.startMs) next = lesson;
    } else if (!last || lesson.startMs > last.startMs) {
      last = lesson;
    }
  }
  const nextLive = next ? (live.find((session) => session.sessionId === next.id) ?? null) : null;

  const topics = coverage ? coverage.nodes.filter((node) => !node.archived) : [];
  const done = topics.filter((node) => node.state === 'DONE').length;
  const percent = topics.length === 0 ? 0 : Math.round((done / topics.length) * 100);
  const firstOpen = topics.find((node) => node.state !== 'DONE');
  const topicTitle =
    next?.topic ?? coverage?.currentTitle ?? text(firstOpen?.title) ?? coverage?.nextTitle ?? null;

  return { next, last, nextLive, topics: topics.length, done, percent, topicTitle };
}
