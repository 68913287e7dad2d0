import {
  ConnectionState,
  DisconnectReason,
  RemoteParticipant,
  RemoteTrack,
  Room,
  RoomEvent,
  Track,
} from 'livekit-client';
import { BackendError, call, type Lesson, type TeacherToken } from './backend';
import { contentBox, normalize } from './geometry';
import { type Inbound, type Mods, type Outbound, parseInbound, type QualityLevel, Sequencer } from './messages';
import './console.css';

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const secretInput = $<HTMLInputElement>('secret');
const usernameInput = $<HTMLInputElement>('username');
const lessonInput = $<HTMLInputElement>('lesson-name');
const teacherInput = $<HTMLInputElement>('teacher-name');
const sessionInput = $<HTMLInputElement>('session-id');
const statusLine = $('status');
const errorLine = $('error');
const stage = $('stage');
const video = $<HTMLVideoElement>('screen');
const pointer = $<HTMLImageElement>('pointer');
const noVideo = $('no-video');
const controlStatus = $('control-status');
const notice = $('notice');
const clipboard = $('clipboard');
const pasteText = $<HTMLTextAreaElement>('paste-text');
const pasteButton = $<HTMLButtonElement>('paste');
const qualityButtons = Array.from(document.querySelectorAll<HTMLButtonElement>('#quality button'));
const roomButtons = ['request-control', 'end-control', 'end-lesson'].map((id) => $<HTMLButtonElement>(id));

// Text pasted into the student's desktop is bounded so one click cannot flood the room.
const MAX_PASTE_CHARS = 10_000;
// Browsers report wheel movement in pixels (about 100 per notch) or lines; the desktop
// scrolls in notches and keeps fractions until they add up.
const PIXELS_PER_NOTCH = 100;
const LINES_PER_NOTCH = 3;

let room: Room | null = null;
let studentIdentity = '';
let sessionId = '';
const sequencer = new Sequencer();
let screenSize = { width: 0, height: 0 };
let cursor = { x: -1, y: -1, hotX: 0, hotY: 0, width: 0, height: 0, custom: false };
let pendingMove: { x: number; y: number } | null = null;
let buttonsDown = 0;

function showError(message: string | null): void {
  errorLine.hidden = message === null;
  errorLine.textContent = message ?? '';
}

function setStatus(text: string): void {
  statusLine.textContent = text;
}

function setConnected(connected: boolean): void {
  for (const b of [...roomButtons, ...qualityButtons, pasteButton]) b.disabled = !connected;
}

// A client library's message may quote the address it tried, which carries the room token.
function redact(text: string): string {
  return text
    .replace(/(access_token|token)=[^&\s"']*/gi, '$1=[ukryty]')
    .replace(/eyJ[\w-]*\.[\w-]*\.[\w-]*/g, '[ukryty]');
}

function describe(e: unknown, fallback: string): string {
  if (e instanceof BackendError) return e.message;
  // livekit-client's messages are English: shown as details after ours.
  const detail = e instanceof Error && e.message ? ` (${redact(e.message)})` : '';
  return `${fallback}${detail}`;
}

async function guarded(action: () => Promise<void>, fallback: string): Promise<void> {
  showError(null);
  try {
    await action();
  } catch (e) {
    showError(describe(e, fallback));
  }
}

// --- the back end -----------------------------------------------------------------------
const secret = () => secretInput.value;

function requireSession(): string {
  const id = sessionInput.value.trim();
  if (!id) throw new BackendError('Najpierw otwórz lekcję albo wpisz id sesji.');
  return id;
}

async function openLesson(): Promise<void> {
  const username = usernameInput.value.trim();
  if (!username) throw new BackendError('Podaj login ucznia.');
  const lesson = await call<Lesson>(secret(), 'POST', '/control/sessions', {
    username,
    lessonName: lessonInput.value.trim() || 'Lekcja',
  });
  sessionInput.value = lesson.sessionId;
  await join(lesson);
}

async function joinOpen(): Promise<void> {
  const id = requireSession();
  const lessons = await call<Lesson[]>(secret(), 'GET', '/control/sessions');
  const lesson = lessons.find((l) => l.sessionId === id);
  if (!lesson) throw new BackendError('Nie ma lekcji o takim id sesji.');
  if (lesson.status !== 'ACTIVE') throw new BackendError('Ta lekcja jest już zakończona.');
  await join(lesson);
}

async function requestControl(): Promise<void> {
  const id = requireSession();
  await call(secret(), 'POST', `/control/sessions/${encodeURIComponent(id)}/control-requests`, {
    controllerName: teacherInput.value.trim() || 'Nauczyciel',
  });
  setStatus('Poproszono o sterowanie; czekam na zgodę ucznia.');
}

async function endControl(): Promise<void> {
  const id = requireSession();
  // Both ways: the message ends control at once when the room works, the back end's revoke
  // when it does not.
  if (room) await send({ t: 'consent_revoke' }).catch(() => undefined);
  await call(secret(), 'POST', `/control/sessions/${encodeURIComponent(id)}/revoke`, {});
  setStatus('Sterowanie zakończone.');
}

async function endLesson(): Promise<void> {
  const id = requireSession();
  await call(secret(), 'POST', `/control/sessions/${encodeURIComponent(id)}/end`);
  await leave();
  setStatus('Lekcja zakończona.');
}

// --- the room ---------------------------------------------------------------------------
async function join(lesson: Lesson): Promise<void> {
  await leave();
  const grant = await call<TeacherToken>(
    secret(), 'POST', `/control/sessions/${encodeURIComponent(lesson.sessionId)}/teacher-token`,
    { name: teacherInput.value.trim() || undefined },
  );
  sessionId = lesson.sessionId;
  studentIdentity = lesson.participantIdentity;
  const next = new Room({ adaptiveStream: false, dynacast: false });
  next
    .on(RoomEvent.TrackSubscribed, onTrack)
    .on(RoomEvent.TrackUnsubscribed, (track: RemoteTrack, _pub: unknown, p: RemoteParticipant) => {
      if (track.source !== Track.Source.ScreenShare || p.identity !== studentIdentity) return;
      track.detach(video);
      // A new quality may come as a new track that is already playing here.
      const stream = video.srcObject instanceof MediaStream ? video.srcObject : null;
      noVideo.hidden = !!stream && stream.getVideoTracks().some((t) => t.readyState === 'live');
    })
    .on(RoomEvent.DataReceived, onData)
    .on(RoomEvent.ParticipantDisconnected, (p: RemoteParticipant) => {
      if (p.identity === studentIdentity) setStatus('Uczeń wyszedł z pokoju lekcji.');
    })
    .on(RoomEvent.Disconnected, (reason?: DisconnectReason) => {
      if (room !== next) return;
      room = null;
      setConnected(false);
      const ended = reason === DisconnectReason.ROOM_DELETED || reason === DisconnectReason.CLIENT_INITIATED;
      if (!ended) showError('Połączenie z pokojem lekcji zostało przerwane.');
      setStatus('Nie połączono.');
    });
  room = next;
  setStatus(`Łączę z pokojem ${grant.roomName}…`);
  try {
    await next.connect(grant.url, grant.token, { autoSubscribe: true });
  } catch (e) {
    room = null;
    throw new BackendError(describe(e, `Nie udało się połączyć z serwerem LiveKit ${grant.url}`) + '.');
  }
  if (next.state !== ConnectionState.Connected) throw new BackendError('Nie udało się połączyć z pokojem lekcji.');
  setConnected(true);
  setStatus(`Połączono z pokojem ${grant.roomName} jako ${grant.identity}; lekcja ${sessionId}.`);
  for (const p of next.remoteParticipants.values()) {
    for (const pub of p.trackPublications.values()) {
      if (pub.track) onTrack(pub.track as RemoteTrack, undefined, p);
    }
  }
}

async function leave(): Promise<void> {
  const old = room;
  room = null;
  setConnected(false);
  if (old) await old.disconnect();
  noVideo.hidden = false;
  pointer.hidden = true;
}

function onTrack(track: RemoteTrack, _pub: unknown, participant: RemoteParticipant): void {
  if (track.kind !== Track.Kind.Video || track.source !== Track.Source.ScreenShare) return;
  if (participant.identity !== studentIdentity) return;
  track.attach(video);
  noVideo.hidden = true;
}

function onData(payload: Uint8Array, participant?: RemoteParticipant, _kind?: unknown, topic?: string): void {
  // Only the student's desktop speaks for the student's screen.
  if (!participant || participant.identity !== studentIdentity || topic) return;
  const message = parseInbound(payload);
  if (message) apply(message);
}

function apply(m: Inbound): void {
  switch (m.t) {
    case 'cursor_pos':
      cursor.x = m.x;
      cursor.y = m.y;
      placePointer();
      break;
    case 'cursor_shape':
      cursor = { ...cursor, hotX: m.hot_x, hotY: m.hot_y, width: m.width, height: m.height, custom: true };
      pointer.classList.remove('default-shape');
      pointer.src = `data:image/png;base64,${m.png_base64.replace(/[^A-Za-z0-9+/=]/g, '')}`;
      placePointer();
      break;
    case 'clipboard_changed':
      clipboard.textContent = m.text;
      break;
    case 'control_status':
      screenSize = { width: m.screenWidth, height: m.screenHeight };
      controlStatus.textContent = m.active
        ? `Sterowanie aktywne (ekran ucznia ${m.screenWidth}×${m.screenHeight}).`
        : 'Sterowanie nieaktywne.';
      placePointer();
      break;
    case 'share_failed':
      showError(`Uczeń nie może udostępnić ekranu${m.reason ? `: ${m.reason}` : ''}.`);
      break;
    case 'notice':
      // The newest notice stands; the student's own input clears once they let go.
      notice.textContent = m.code === 'student_input_end' ? '' : m.text;
      notice.hidden = notice.textContent === '';
      break;
  }
}

function pictureBox() {
  return contentBox(video.clientWidth, video.clientHeight, video.videoWidth, video.videoHeight);
}

function placePointer(): void {
  const box = pictureBox();
  if (!box || cursor.x < 0 || cursor.y < 0) {
    pointer.hidden = true;
    return;
  }
  // The shape is in the student's screen pixels; draw it at the picture's scale.
  const screenWidth = screenSize.width || video.videoWidth;
  const scale = box.width / screenWidth;
  if (cursor.custom) {
    pointer.style.width = `${cursor.width * scale}px`;
    pointer.style.height = `${cursor.height * scale}px`;
  } else {
    pointer.classList.add('default-shape');
  }
  const left = box.left + cursor.x * box.width - (cursor.custom ? cursor.hotX * scale : 7);
  const top = box.top + cursor.y * box.height - (cursor.custom ? cursor.hotY * scale : 7);
  pointer.style.transform = `translate(${left}px, ${top}px)`;
  pointer.hidden = false;
}

async function send(message: Outbound): Promise<void> {
  const current = room;
  if (!current || current.state !== ConnectionState.Connected) return;
  const data = new TextEncoder().encode(sequencer.stamp(message));
  await current.localParticipant.publishData(data, {
    reliable: true,
    destinationIdentities: studentIdentity ? [studentIdentity] : undefined,
  });
}

function sendQuietly(message: Outbound): void {
  send(message).catch(() => showError('Nie udało się wysłać polecenia do ucznia.'));
}

// --- input --------------------------------------------------------------------------------
function at(e: MouseEvent, clamp = false) {
  const box = pictureBox();
  if (!box) return null;
  const rect = video.getBoundingClientRect();
  return normalize(box, e.clientX - rect.left, e.clientY - rect.top, clamp);
}

// Moves are coalesced to one per frame; a click sends the pending one first so the
// student's pointer is where the button goes down.
function flushMove(): void {
  if (pendingMove) {
    sendQuietly({ t: 'mousemove', ...pendingMove });
    pendingMove = null;
  }
}

video.addEventListener('mousemove', (e) => {
  const p = at(e);
  if (!p) return;
  if (!pendingMove) requestAnimationFrame(flushMove);
  pendingMove = p;
});

video.addEventListener('mousedown', (e) => {
  const p = at(e);
  if (!p) return;
  e.preventDefault();
  stage.focus();
  flushMove();
  buttonsDown |= 1 << e.button;
  sendQuietly({ t: 'mousedown', ...p, button: e.button });
});

window.addEventListener('mouseup', (e) => {
  if (!(buttonsDown & (1 << e.button))) return;
  buttonsDown &= ~(1 << e.button);
  const p = at(e, true);
  if (!p) return;
  flushMove();
  sendQuietly({ t: 'mouseup', ...p, button: e.button });
});

video.addEventListener('contextmenu', (e) => e.preventDefault());

video.addEventListener('wheel', (e) => {
  if (!room) return;
  e.preventDefault();
  const per = e.deltaMode === WheelEvent.DOM_DELTA_LINE ? LINES_PER_NOTCH
    : e.deltaMode === WheelEvent.DOM_DELTA_PAGE ? 1 / 3 : PIXELS_PER_NOTCH;
  sendQuietly({ t: 'wheel', dx: e.deltaX / per, dy: e.deltaY / per });
}, { passive: false });

const mods = (e: KeyboardEvent): Mods => ({ ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey, meta: e.metaKey });

stage.addEventListener('keydown', (e) => {
  if (!room || !e.code) return;
  e.preventDefault();
  // The student's system repeats a held key by itself.
  if (e.repeat) return;
  sendQuietly({ t: 'keydown', code: e.code, mods: mods(e) });
});

stage.addEventListener('keyup', (e) => {
  if (!room || !e.code) return;
  e.preventDefault();
  sendQuietly({ t: 'keyup', code: e.code, mods: mods(e) });
});

// Keys held while the focus leaves would stay down on the student's desktop.
stage.addEventListener('blur', () => {
  if (room) sendQuietly({ t: 'release_keys' });
});

new ResizeObserver(placePointer).observe(video);
video.addEventListener('resize', placePointer);

// --- buttons ------------------------------------------------------------------------------
$('open-lesson').addEventListener('click', () => guarded(openLesson, 'Nie udało się otworzyć lekcji'));
$('join').addEventListener('click', () => guarded(joinOpen, 'Nie udało się dołączyć do lekcji'));
$('request-control').addEventListener('click', () => guarded(requestControl, 'Nie udało się poprosić o sterowanie'));
$('end-control').addEventListener('click', () => guarded(endControl, 'Nie udało się zakończyć sterowania'));
$('end-lesson').addEventListener('click', () => guarded(endLesson, 'Nie udało się zakończyć lekcji'));

pasteButton.addEventListener('click', () => guarded(async () => {
  const text = pasteText.value;
  if (!text) throw new BackendError('Wpisz tekst do wysłania.');
  if (text.length > MAX_PASTE_CHARS) throw new BackendError(`Tekst jest za długi (najwyżej ${MAX_PASTE_CHARS} znaków).`);
  const mode = document.querySelector<HTMLInputElement>('input[name="paste-mode"]:checked')?.value === 'type'
    ? 'type' : 'clipboard';
  await send({ t: 'paste', text, mode });
}, 'Nie udało się wysłać tekstu'));

for (const button of qualityButtons) {
  button.addEventListener('click', () => guarded(async () => {
    await send({ t: 'quality', level: button.dataset.level as QualityLevel });
    for (const b of qualityButtons) b.classList.toggle('chosen', b === button);
  }, 'Nie udało się zmienić jakości'));
}

window.addEventListener('pagehide', () => {
  void leave();
});
