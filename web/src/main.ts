import './style.css';
import { mountMainWindow } from './main/app';

const root = document.getElementById('root');
if (root) mountMainWindow(root);
