import './styles.css';
import { mountApp } from './mount';

mountApp();
