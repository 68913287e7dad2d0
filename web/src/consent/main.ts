import { mountConsentPage } from './page';

void mountConsentPage(document);
