import { errorText, invoke } from '../bridge';
import { button, h } from './dom';

// The bar that offers a newer release. Hidden until "update:available"; the
// close button hides it until the next such event.
export class UpdateBar {
  readonly element = h('div', { id: 'update-bar', className: 'update-bar', attrs: { role: 'status' } });
  private readonly message = h('span', { id: 'update-text', className: 'update-text' });
  private readonly install = button('Zaktualizuj', { id: 'update-install', kind: 'primary' });
  private readonly close = button('×', {
    id: 'update-close',
    kind: 'ghost',
    title: 'Ukryj',
    attrs: { 'aria-label': 'Ukryj' },
  });

  constructor() {
    this.element.hidden = true;
    this.element.append(this.message, this.install, this.close);
    this.install.addEventListener('click', () => void this.runInstall());
    this.close.addEventListener('click', () => {
      this.element.hidden = true;
    });
  }

  show(version: unknown): void {
    const text = typeof version === 'string' ? version : String(version ?? '');
    this.message.textContent = `Jest nowa wersja zelbra (${text})`;
    this.install.textContent = 'Zaktualizuj';
    this.install.disabled = false;
    this.element.hidden = false;
  }

  private async runInstall(): Promise<void> {
    this.install.disabled = true;
    this.install.textContent = 'Aktualizuję…';
    try {
      await invoke<null>('install_update');
      // On success the application restarts; the button stays as it is until then.
    } catch (reason) {
      this.message.textContent = errorText(reason);
      this.install.textContent = 'Spróbuj ponownie';
      this.install.disabled = false;
    }
  }
}
