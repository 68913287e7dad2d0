// The data messages of the lesson room, as the student's desktop reads and writes them.

export type QualityLevel = 'smooth' | 'balanced' | 'sharp';
export type Mods = { ctrl: boolean; shift: boolean; alt: boolean; meta: boolean };

export type Outbound =
  | { t: 'mousemove'; x: number; y: number }
  | { t: 'mousedown' | 'mouseup'; x: number; y: number; button: number }
  | { t: 'wheel'; dx: number; dy: number }
  | { t: 'keydown' | 'keyup'; code: string; mods: Mods }
  | { t: 'paste'; text: string; mode: 'type' | 'clipboard' }
  | { t: 'quality'; level: QualityLevel }
  | { t: 'release_keys' }
  | { t: 'consent_revoke' };

export type Inbound =
  | { t: 'cursor_pos'; x: number; y: number; kind: string }
  | { t: 'cursor_shape'; png_base64: string; hot_x: number; hot_y: number; width: number; height: number }
  | { t: 'clipboard_changed'; text: string }
  | { t: 'control_status'; active: boolean; screenWidth: number; screenHeight: number }
  | { t: 'share_failed'; reason: string }
  // Something the teacher should know: a paste typed in part, a clipboard text cut, the
  // student using their own mouse or keyboard (remote input pauses meanwhile).
  | { t: 'notice'; code: string; text: string };

/** Numbers messages in sending order; the desktop wants seq as an unsigned 32-bit value. */
export class Sequencer {
  private next = 1;

  stamp(message: Outbound, now: number = Date.now()): string {
    const seq = this.next;
    this.next = this.next >= 0xffffffff ? 1 : this.next + 1;
    return JSON.stringify({ ...message, seq, ts: Math.max(0, Math.floor(now)) });
  }
}

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isStr = (v: unknown): v is string => typeof v === 'string';

/** The message, or null for anything that is not one of the student's messages; a
 *  malformed packet must not disturb the console. */
export function parseInbound(payload: Uint8Array): Inbound | null {
  let value: unknown;
  try {
    value = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(payload));
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const m = value as Record<string, unknown>;
  switch (m.t) {
    case 'cursor_pos':
      return isNum(m.x) && isNum(m.y)
        ? { t: 'cursor_pos', x: m.x, y: m.y, kind: isStr(m.kind) ? m.kind : 'default' }
        : null;
    case 'cursor_shape':
      return isStr(m.png_base64) && isNum(m.hot_x) && isNum(m.hot_y) && isNum(m.width) && isNum(m.height)
        ? { t: 'cursor_shape', png_base64: m.png_base64, hot_x: m.hot_x, hot_y: m.hot_y, width: m.width, height: m.height }
        : null;
    case 'clipboard_changed':
      return isStr(m.text) ? { t: 'clipboard_changed', text: m.text } : null;
    case 'control_status':
      return typeof m.active === 'boolean'
        ? {
            t: 'control_status',
            active: m.active,
            screenWidth: isNum(m.screenWidth) ? m.screenWidth : 0,
            screenHeight: isNum(m.screenHeight) ? m.screenHeight : 0,
          }
        : null;
    case 'share_failed':
      return { t: 'share_failed', reason: isStr(m.reason) ? m.reason : '' };
    case 'notice':
      return isStr(m.code) && isStr(m.text) ? { t: 'notice', code: m.code, text: m.text } : null;
    default:
      return null;
  }
}
