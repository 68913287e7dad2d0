import { mountOverlayPage } from './page';

void mountOverlayPage(document);
