import { errorText, invoke } from '../bridge';
import { backendRead } from './backend';
import { button, h } from './dom';
import {
  coveragePath,
  currentCourseId,
  LIVE_SESSIONS_PATH,
  lessonsPath,
  parseCoverage,
  parseLessons,
  parseLiveSessions,
  summarize,
  type Coverage,
  type Lesson,
  type LiveSession,
} from './lessons';
import { panelLink } from './links';
import { dateLine, relativeStart, roomOpen } from './time';
import type { AuthUser } from './types';

export interface HomeOptions {
  panelUrl: string;
  reloadMs: number;
  clockMs: number;
  now: () => number;
}

export const DASHBOARD_PATH = '/app/dashboard';

export function openPanel(panelUrl: string, user: AuthUser): void {
  const url = panelLink(panelUrl, DASHBOARD_PATH, user.subdomain);
  invoke<null>('open_in_browser', { url }).catch((reason) =>
    console.warn('nie udalo sie otworzyc panelu', errorText(reason)),
  );
}

// The signed-in home view: lessons, the live room of the next one and the
// course progress, reloaded on a timer and whenever the window comes back.
// Its timers and listeners live exactly as long as the view.
export class HomeView {
  readonly element = h('main', { id: 'home', className: 'page' });

  private lessons: Lesson[] | null = null;
  private live: LiveSession[] = [];
  private coverage: Coverage | null = null;
  private loadError: string | null = null;
  private nowMs: number;

  private disposed = false;
  // Loads overlap when the back end is slow; a load never overwrites the
  // results of one started after it.
  private started = 0;
  private applied = 0;
  private readonly timers: ReturnType<typeof setInterval>[] = [];
  private readonly onFocus = () => void this.reload();
  private readonly onVisibility = () => {
    if (document.visibilityState === 'visible') void this.reload();
  };

  constructor(
    private readonly user: AuthUser,
    private readonly options: HomeOptions,
  ) {
    this.nowMs = options.now();
    this.render();
    this.timers.push(setInterval(() => void this.reload(), options.reloadMs));
    this.timers.push(
      setInterval(() => {
        this.nowMs = this.options.now();
        this.render();
      }, options.clockMs),
    );
    window.addEventListener('focus', this.onFocus);
    document.addEventListener('visibilitychange', this.onVisibility);
    void this.reload();
  }

  dispose(): void {
    this.disposed = true;
    for (const timer of this.timers) clearInterval(timer);
    window.removeEventListener('focus', this.onFocus);
    document.removeEventListener('visibilitychange', this.onVisibility);
  }

  // Resolves when this load has finished, whether or not its results were kept.
  async reload(): Promise<void> {
    if (this.disposed) return;
    const load = ++this.started;
    const current = () => !this.disposed && load > this.applied;

    const [lessons, live] = await Promise.allSettled([
      backendRead(lessonsPath(this.options.now())).then(parseLessons),
      backendRead(LIVE_SESSIONS_PATH).then(parseLiveSessions),
    ]);
    if (!current()) return;

    if (lessons.status === 'rejected') {
      this.applied = load;
      this.loadError = errorText(lessons.reason);
      this.nowMs = this.options.now();
      this.render();
      return;
    }
    if (live.status === 'rejected') console.warn('nie udalo sie pobrac pokoi lekcji', errorText(live.reason));

    let coverage: Coverage | null | undefined;
    const courseId = currentCourseId(lessons.value);
    if (courseId) {
      try {
        coverage = parseCoverage(await backendRead(coveragePath(this.user.id, courseId)));
      } catch (reason) {
        console.warn('nie udalo sie pobrac postepu', errorText(reason));
      }
      if (!current()) return;
    }

    this.applied = load;
    this.lessons = lessons.value;
    this.loadError = null;
    this.live = live.status === 'fulfilled' ? live.value : [];
    // A failed progress read keeps what was shown before.
    if (coverage !== undefined) this.coverage = coverage;
    this.nowMs = this.options.now();
    this.render();
  }

  private render(): void {
    if (this.loadError !== null) {
      this.element.replaceChildren(
        h(
          'section',
          { className: 'card' },
          h('p', { id: 'lessons-error', className: 'error', attrs: { role: 'alert' }, text: `Nie udało się pobrać lekcji: ${this.loadError}` }),
          button('Otwórz panel w przeglądarce', {
            id: 'open-panel-fallback',
            onClick: () => openPanel(this.options.panelUrl, this.user),
          }),
        ),
      );
      return;
    }
    if (this.lessons === null) {
      this.element.replaceChildren(h('p', { id: 'lessons-loading', className: 'status muted', text: 'Wczytuję Twoje lekcje…' }));
      return;
    }

    const now = this.nowMs;
    const summary = summarize(this.lessons, this.live, this.coverage, now);

    const nextCard = h('section', { id: 'next-lesson', className: 'card' }, h('h2', { className: 'card-label', text: 'Następna lekcja' }));
    if (summary.next) {
      const next = summary.next;
      nextCard.append(
        h('p', { id: 'next-title', className: 'card-title', text: summary.topicTitle ?? 'Lekcja' }),
        h(
          'p',
          { id: 'next-when', className: 'muted' },
          `${dateLine(new Date(next.startMs))} · `,
          h('strong', { id: 'next-relative', text: relativeStart(next.startMs, now) }),
        ),
      );
      if (summary.nextLive && summary.nextLive.status !== 'ENDED') {
        const hint = roomOpen(next, now) ? 'Pokój jest otwarty — dołącz przyciskiem na dole.' : 'Nauczyciel otworzył pokój.';
        nextCard.append(h('p', { id: 'room-hint', className: 'hint', text: hint }));
      }
    } else {
      nextCard.append(
        h('p', { id: 'next-title', className: 'card-title', text: 'Brak zaplanowanych lekcji' }),
        h('p', { className: 'muted', text: 'Gdy nauczyciel zaproponuje termin, pojawi się tutaj.' }),
      );
    }

    const lastCard = h('section', { id: 'last-lesson', className: 'card' }, h('h2', { className: 'card-label', text: 'Ostatnia lekcja' }));
    if (summary.last) {
      lastCard.append(
        h('p', { id: 'last-when', className: 'card-subtitle', text: dateLine(new Date(summary.last.endMs)) }),
        h('p', { className: 'muted', text: 'Podsumowanie i materiały znajdziesz w panelu.' }),
      );
    } else {
      lastCard.append(h('p', { className: 'muted', text: 'Po pierwszej lekcji znajdziesz tu podsumowanie AI.' }));
    }

    const progressCard = h('section', { id: 'progress', className: 'card' }, h('h2', { id: 'progress-label', className: 'card-label', text: 'Twój postęp' }));
    if (summary.topics > 0) {
      const fill = h('div', { className: 'progress-fill' });
      // Set through the style object: the page's policy forbids style attributes in markup.
      fill.style.width = `${summary.percent}%`;
      progressCard.append(
        h(
          'div',
          {
            className: 'progress-bar',
            attrs: {
              role: 'progressbar',
              'aria-labelledby': 'progress-label',
              'aria-valuemin': '0',
              'aria-valuemax': '100',
              'aria-valuenow': String(summary.percent),
            },
          },
          fill,
        ),
        h(
          'p',
          { id: 'progress-text' },
          h('strong', { text: `${summary.done} z ${summary.topics}` }),
          ' ',
          `tematów · ${summary.percent}%`,
        ),
      );
    } else {
      progressCard.append(h('p', { className: 'muted', text: 'Program kursu pojawi się tu, gdy nauczyciel go ułoży.' }));
    }

    const open = button('Otwórz zelbra', {
      id: 'open-panel',
      kind: 'primary',
      className: 'button-wide',
      onClick: () => openPanel(this.options.panelUrl, this.user),
    });
    this.element.replaceChildren(nextCard, lastCard, progressCard, open);
  }
}
